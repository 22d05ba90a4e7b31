#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/context.h"
#include "framework/events.h"
#include "framework/invoke.h"
#include "framework/runtime.h"
#include "framework/save_dialog.h"
#include "framework/tray.h"
#include "support/result.h"

namespace vendelorbix::framework {

class AppCore;
struct WindowCore;

/// A handle to one window and its web view. Copies refer to the same window.
/// Every method may be called from any thread: off the main thread the call
/// is queued to the event loop in order and the answer only says whether it
/// could be queued.
class Window {
 public:
  Window(std::shared_ptr<AppCore> app, std::shared_ptr<WindowCore> core);

  const std::string& label() const;
  /// Application-level show (un-hides the whole app), queued with the
  /// window's own steps so the order holds.
  support::Result<void> app_show() const;
  support::Result<void> show() const;
  support::Result<void> hide() const;
  support::Result<void> unminimize() const;
  support::Result<void> set_focus() const;
  /// Main thread: the live state. Elsewhere: the state last seen by the loop.
  bool is_focused() const;
  bool is_visible() const;
  bool is_minimized() const;
  /// Evaluates a script in the window's web view.
  support::Result<void> eval(std::string script) const;
  /// The native parent for dialogs, or null. Main thread only.
  void* native_parent() const;

  std::shared_ptr<WindowCore> core() const { return core_; }

 private:
  support::Result<void> on_main(std::function<support::Result<void>()> step) const;
  std::shared_ptr<AppCore> app_;
  std::shared_ptr<WindowCore> core_;
};

/// A handle to the running application; cheap to copy, safe to share.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  /// The configuration (read-only). Any thread.
  const AppConfig& config() const;
  /// The package information. Any thread.
  const PackageInfo& package_info() const;
  const Context& context() const;

  /// The window with exactly this label, if it exists. Any thread.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  /// Sends an application-wide event with a JSON payload to every web view.
  /// Any thread.
  support::Result<void> emit(const std::string& event, const std::string& payload_json) const;

  /// Queues work for the main thread; false when it could not be queued.
  /// Any thread.
  bool run_on_main_thread(std::function<void()> task) const;
  bool is_main_thread() const;

  /// Ends the event loop with the code. Any thread.
  void exit(int code) const;

  /// Application-level show (un-hides the whole app). Any thread.
  support::Result<void> show() const;

  /// The app's local data folder: the per-user data folder joined with the
  /// configured identifier. Any thread.
  support::Result<std::string> app_local_data_dir() const;
  /// The app's cache folder, likewise.
  support::Result<std::string> app_cache_dir() const;

  /// Builds the tray item. Main thread.
  support::Result<void> create_tray(TraySpec spec) const;

  /// Starts a save dialog with the window as parent where it has one. Main
  /// thread.
  support::Result<std::unique_ptr<PendingSaveDialog>> start_save_dialog(
      const SaveDialogOptions& options, const std::optional<Window>& parent) const;

  /// The asynchronous runtime. Any thread.
  Runtime& runtime() const;

  /// Registers managed state once per type; false when the type already has
  /// one (the old value stays). Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::move(value));
  }
  /// The managed state of the type, or null. Any thread.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  std::shared_ptr<AppCore> core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

/// A facility command handler: the message and the grants that admitted it.
using PluginCommandHandler =
    std::function<void(App& app, InvokeMessage message, const std::vector<CommandGrant>& grants)>;

/// A plugin: a name, an optional page script, an optional set-up step run
/// while the application is built, optional commands reached as
/// "plugin:<name>|<command>", and an optional step run on the main thread
/// when a window's page is replaced (load, reload, navigation), to end what
/// that page had open.
struct Plugin {
  std::string name;
  std::string init_script;
  std::function<support::Result<void>(App& app)> setup;
  PluginCommandHandler on_command;
  std::function<void(App& app, const std::string& window_label)> on_page_replaced;
  /// Byte arguments of the plugin's own commands (see
  /// Builder::byte_argument), with the command named without its
  /// "plugin:<name>|" prefix.
  std::vector<ByteArgumentSpec> byte_arguments;
  /// The plugin's commands (without the prefix) whose answers may carry
  /// bytes (Responder::resolve_with_bytes).
  std::vector<std::string> byte_answers;
};

using SetupHook = std::function<support::Result<void>(App& app)>;
using WindowEventHook = std::function<void(const Window& window, WindowEvent& event)>;
/// Answers whether it handled the command; it then owns the answer.
using CommandHandler = std::function<bool(App& app, InvokeMessage& message)>;
using RunEventCallback = std::function<void(App& app, const RunEvent& event)>;
/// Work to end before the process does (see Builder::on_exit).
using ExitHook = std::function<void(App& app)>;

class Backend;

/// A built application, ready to run its event loop.
class BuiltApp {
 public:
  explicit BuiltApp(App app) : app_(std::move(app)) {}
  App& handle() { return app_; }
  /// Runs the event loop on the calling thread until exit; returns the code.
  int run(RunEventCallback on_run_event);

 private:
  App app_;
};

/// Assembles an application. Settings are only recorded until build().
class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    managed_.emplace_back(typeid(T), std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(CommandHandler handler);
  /// Runs the hook on the main thread once the event loop has ended,
  /// whatever ended it, and before the runtime stops. No command arrives any
  /// more, but those already running on the runtime go on meanwhile, so a
  /// hook that waits for them (through their own locks) sees them finish.
  /// Hooks run in the order added.
  Builder& on_exit(ExitHook hook);
  /// Declares that the command's argument `key` (or the value at a path of
  /// keys inside it, see ByteArgumentSpec::key) is an array of bytes: when
  /// the page passes an array whose elements are all integers 0-255, the
  /// bridge may carry it as raw bytes, which the command reads with
  /// CommandArgs::byte_array. Any other value under the key still arrives as
  /// JSON, so it is refused exactly as before; so does an array of more than
  /// `max_length` elements, which the command's own reader must refuse.
  Builder& byte_argument(std::string command, std::string key, std::size_t max_length);
  /// The window system to run on (make_default_backend() for the linked one).
  Builder& backend(std::unique_ptr<Backend> backend);

  /// Builds the application from the context: runs the plugins' set-up
  /// steps in order. An error names what failed.
  support::Result<BuiltApp> build(Context context);

  const std::vector<Plugin>& plugins() const { return plugins_; }

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> managed_;
  SetupHook setup_;
  std::vector<WindowEventHook> window_hooks_;
  CommandHandler handler_;
  std::vector<ExitHook> exit_hooks_;
  std::vector<ByteArgumentSpec> byte_args_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace vendelorbix::framework
