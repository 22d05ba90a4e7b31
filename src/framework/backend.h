#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/asset_protocol.h"
#include "framework/config.h"
#include "framework/events.h"
#include "framework/invoke.h"
#include "framework/save_dialog.h"
#include "framework/tray.h"
#include "support/result.h"

namespace vendelorbix::framework {

class UrlOpener;
class GlobalShortcutBackend;

/// What a backend calls back into the framework. All calls on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  /// A page call arrived; the framework gates and routes it.
  virtual void on_invoke(InvokeMessage message) = 0;
  /// An event of the window with the given label.
  virtual void on_window_event(const std::string& label, WindowEvent& event) = 0;
  /// The window's web view committed a new document (a load, a reload or a
  /// navigation): everything the page before it had open ends now.
  virtual void on_page_replaced(const std::string& label) = 0;
  /// Answers a request of the app scheme.
  virtual std::optional<AssetResponse> serve(std::string_view path) = 0;
  /// The page scripts every load gets, in registration order, after the
  /// backend's own bridge script.
  virtual const std::vector<std::string>& init_scripts() const = 0;
  /// The icon every window carries unless the platform gives it another.
  virtual const Image& default_window_icon() const = 0;
  /// The command arguments the bridge may carry as raw bytes.
  virtual const std::vector<ByteArgumentSpec>& byte_arguments() const = 0;
  /// The commands whose answers may carry bytes (Responder::resolve_with_bytes):
  /// the bridge sends them the way whose answers carry bytes, where it has one.
  virtual const std::vector<std::string>& byte_answers() const = 0;
};

/// One native window with its web view. Main thread only.
class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  virtual support::Result<void> show() = 0;
  virtual support::Result<void> hide() = 0;
  virtual support::Result<void> unminimize() = 0;
  /// Brings the window to the front and gives it the focus; only for a window
  /// that is visible and not minimised.
  virtual support::Result<void> focus() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_focused() const = 0;
  virtual support::Result<void> eval(const std::string& script) = 0;
  /// Hands an event to the page's listeners.
  virtual support::Result<void> deliver_event(const std::string& event,
                                              const std::string& payload_json) = 0;
  /// The native handle a dialog can use as its parent, or null.
  virtual void* native_parent() = 0;
};

/// The platform: event loop, windows, tray, dialogs, folders.
class Backend {
 public:
  virtual ~Backend() = default;
  /// Runs the loop on the calling thread, which becomes the main thread.
  /// `started` runs once inside the loop. Returns the exit code.
  virtual int run(std::function<void()> started) = 0;
  /// Queues work for the main thread; false when the loop no longer accepts
  /// it. Any thread.
  virtual bool post(std::function<void()> task) = 0;
  /// Any thread.
  virtual bool is_main_thread() const = 0;
  /// Ends the loop with the code. Main thread.
  virtual void quit(int code) = 0;
  /// Creates a window from its configuration. Main thread.
  virtual support::Result<std::unique_ptr<BackendWindow>> create_window(const WindowConfig& config,
                                                                        BackendHost& host) = 0;
  /// Application-level show (un-hide the whole app). Main thread.
  virtual support::Result<void> show_app() = 0;
  /// Builds the tray item. Main thread.
  virtual support::Result<void> create_tray(TraySpec spec,
                                            std::function<void(const std::string&)> on_menu) = 0;
  /// Starts a save dialog. Main thread.
  virtual support::Result<std::unique_ptr<PendingSaveDialog>> start_save_dialog(
      const SaveDialogOptions& options, BackendWindow* parent) = 0;
  /// The per-user data and cache base folders (before the app identifier).
  virtual support::Result<std::string> data_base_dir() const = 0;
  virtual support::Result<std::string> cache_base_dir() const = 0;
  /// The system's default URL handler, or null where there is none. Any
  /// thread.
  virtual std::shared_ptr<UrlOpener> url_opener() { return nullptr; }
  /// System-wide key grabs, or null where the platform offers none. Main
  /// thread.
  virtual std::shared_ptr<GlobalShortcutBackend> global_shortcuts() { return nullptr; }
};

/// The backend this program is linked with (one per backend library).
std::unique_ptr<Backend> make_default_backend();

}  // namespace vendelorbix::framework
