/*
 * Declares the GTK backend's window, a GtkWindow that holds one WebKitWebView and implements
 * BackendWindow for a BackendHost. The public methods act on the widget. The private static
 * functions have the shape of GTK and WebKit signal handlers and get the window back through their
 * `self` argument. Bridge messages reach the window two ways: through the user content manager
 * (on_message, then receive) and as WebKit user messages (on_user_message). Both ways end in
 * deliver, which answers through a shared PendingReply.
 */
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend.h"
#include "framework/byte_argument_intake.h"
#include "framework/gtk/bridge_wire.h"

namespace vendelorbix::framework::gtk {

class GtkBackend;
class PendingReply;

/// A GtkWindow holding one WebKitWebView. Main thread only.
class GtkWindowImpl final : public BackendWindow {
 public:
  GtkWindowImpl(GtkBackend& backend, const WindowConfig& config, BackendHost& host);
  ~GtkWindowImpl() override;
  GtkWindowImpl(const GtkWindowImpl&) = delete;
  GtkWindowImpl& operator=(const GtkWindowImpl&) = delete;

  support::Result<void> show() override;
  support::Result<void> hide() override;
  support::Result<void> unminimize() override;
  support::Result<void> focus() override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_focused() const override;
  support::Result<void> eval(const std::string& script) override;
  support::Result<void> deliver_event(const std::string& event,
                                      const std::string& payload_json) override;
  // Hands out the GtkWindow itself, so the result is null once the window has been destroyed.
  void* native_parent() override { return window_; }

  WebKitWebView* view() const { return view_; }
  BackendHost& host() const { return host_; }

 private:
  // These are static because a GObject signal needs a plain C function pointer, which a member
  // function cannot be.
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_active_changed(GObject* object, GParamSpec* spec, gpointer self);
  static gboolean on_zoom_key(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);

  // The script-message path. The reply object is what answers the page's call.
  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  /// Checks a bridge message that came either way and hands it on.
  void deliver(const std::shared_ptr<PendingReply>& pending, std::string_view secret,
               std::string_view command_literal, std::string_view args,
               const std::vector<IncomingBytes>& incoming, const SharedBytesReader& read_payload);
  bool offer_link_to_opener(std::string_view uri);
  support::Result<void> alive() const;

  // Both are references, so the backend and the host must outlive every window they made.
  GtkBackend& backend_;
  BackendHost& host_;
  std::string label_;
  GtkWidget* window_ = nullptr;  // null once the window was destroyed
  WebKitWebView* view_ = nullptr;
  // The content manager whose messages on_message receives.
  WebKitUserContentManager* content_ = nullptr;
  bool minimized_ = false;
};

}  // namespace vendelorbix::framework::gtk
