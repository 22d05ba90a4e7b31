#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.h"

namespace vendelorbix::framework::gtk {

/// The thread-safe part of the backend: the main-thread identity and the
/// queue into the GLib main context. Shared with answers that may outlive
/// the backend (a responder called from a worker at shutdown).
class LoopGate {
 public:
  /// Queues the task on the default main context, in posting order; false
  /// once the loop has ended (or is ending). Any thread.
  bool post(std::function<void()> task);
  bool is_main_thread() const;
  void enter(std::thread::id main);
  /// Stops accepting work; tasks already queued may still run.
  void close();
  void leave();

 private:
  mutable std::mutex mutex_;
  bool accepting_ = true;
  bool running_ = false;
  std::thread::id main_;
};

class GtkWindowImpl;
class GtkTray;
struct PendingDialogState;

/// GTK 3 + WebKitGTK. Every GTK call happens on the thread that runs run().
/// run() takes SIGTERM, SIGINT and SIGHUP for the rest of the process: while
/// a backend lives, each ends its run as quit(128 + the signal) does; after
/// that they are ignored.
class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  int run(std::function<void()> started) override;
  bool post(std::function<void()> task) override { return gate_->post(std::move(task)); }
  bool is_main_thread() const override { return gate_->is_main_thread(); }
  void quit(int code) override;
  support::Result<std::unique_ptr<BackendWindow>> create_window(const WindowConfig& config,
                                                                BackendHost& host) override;
  support::Result<void> show_app() override;
  support::Result<void> create_tray(TraySpec spec,
                                    std::function<void(const std::string&)> on_menu) override;
  support::Result<std::unique_ptr<PendingSaveDialog>> start_save_dialog(
      const SaveDialogOptions& options, BackendWindow* parent) override;
  support::Result<std::string> data_base_dir() const override;
  support::Result<std::string> cache_base_dir() const override;
  /// GIO's default handlers. Any thread.
  std::shared_ptr<UrlOpener> url_opener() override { return url_opener_; }
  /// X11 key grabs, made on first use; null on Wayland. Main thread.
  std::shared_ptr<GlobalShortcutBackend> global_shortcuts() override;

  const std::shared_ptr<LoopGate>& gate() const { return gate_; }
  /// The run's bridge secret (see bridge_script.cpp).
  const std::string& secret() const { return secret_; }
  /// Whether this run is driven by a WebDriver client (test builds only).
  bool automation() const { return automation_; }
  /// The web context every window shares; made on first use. Main thread.
  WebKitWebContext* web_context(BackendHost& host);
  /// The first window's web view, which an automation session drives.
  WebKitWebView* main_view() const;
  void forget_window(GtkWindowImpl* window);
  /// Serves one request of the app scheme. Main thread.
  void serve(WebKitURISchemeRequest* request);

 private:
  std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>();
  std::string secret_;
  bool automation_ = false;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;  // GLib's shared one, kept for the run
  std::function<void()> started_;
  std::optional<int> code_;
  WebKitWebContext* context_ = nullptr;
  BackendHost* scheme_host_ = nullptr;  // the framework; outlives every request
  std::vector<GtkWindowImpl*> windows_;
  std::unique_ptr<GtkTray> tray_;
  std::vector<std::weak_ptr<PendingDialogState>> dialogs_;
  std::shared_ptr<UrlOpener> url_opener_;
  std::shared_ptr<GlobalShortcutBackend> global_shortcuts_;
  bool global_shortcuts_made_ = false;
};

}  // namespace vendelorbix::framework::gtk
