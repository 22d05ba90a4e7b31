#pragma once

// Framework-internal: the shared state behind App and Window handles.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"

namespace vendelorbix::framework {

struct WindowCore {
  std::string label;
  std::unique_ptr<BackendWindow> native;  // touched on the main thread only
  std::atomic<bool> focused{false};       // last state seen by the loop
};

class AppCore : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(Context context, std::unique_ptr<Backend> backend);
  ~AppCore() override;

  // BackendHost
  void on_invoke(InvokeMessage message) override;
  void on_window_event(const std::string& label, WindowEvent& event) override;
  void on_page_replaced(const std::string& label) override;
  std::optional<AssetResponse> serve(std::string_view path) override;
  const std::vector<std::string>& init_scripts() const override { return scripts; }
  const Image& default_window_icon() const override { return context.default_window_icon; }
  const std::vector<ByteArgumentSpec>& byte_arguments() const override { return byte_args; }
  const std::vector<std::string>& byte_answers() const override { return byte_answer_commands; }

  /// Creates the configured windows, runs the setup hook and reports ready.
  void start();

  App handle() { return App(shared_from_this()); }

  Context context;
  std::unique_ptr<Backend> backend;
  Runtime runtime;
  std::vector<Plugin> plugins;
  std::vector<std::string> scripts;
  std::vector<ByteArgumentSpec> byte_args;
  std::vector<std::string> byte_answer_commands;
  SetupHook setup;
  std::vector<WindowEventHook> window_hooks;
  CommandHandler handler;
  std::vector<ExitHook> exit_hooks;
  RunEventCallback on_run_event;

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  std::map<std::type_index, std::shared_ptr<void>> state;

 private:
  /// Gates the call and hands it to its plugin or the command handler.
  void route_invoke(InvokeMessage message);
};

/// Ends the process after a start-up failure that leaves nothing to run:
/// writes the message to standard error and exits with status 101.
[[noreturn]] void fatal(const std::string& message);

}  // namespace vendelorbix::framework
