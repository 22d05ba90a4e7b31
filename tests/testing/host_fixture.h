#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "shell/launch_args.h"

namespace vendelorbix::testing {

/// A temporary folder removed (recursively) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// The real host assembled on the headless backend, its loop running on a
/// thread of its own. Tests drive it through backend().
class HostApp {
 public:
  struct Options {
    shell::LaunchArgs args;
    /// Changes the context before the app is built (e.g. another identifier).
    std::function<void(framework::Context&)> edit_context;
    /// Prepares the backend before the loop starts (fault injection).
    std::function<void(framework::headless::HeadlessBackend&)> edit_backend;
    /// Changes the assembled builder before the app is built (for example
    /// wraps the set-up hook or puts a command handler around the dispatcher).
    std::function<void(framework::Builder&)> edit_builder;
  };

  HostApp();
  explicit HostApp(Options options);
  ~HostApp();

  framework::headless::HeadlessBackend& backend() { return *backend_; }
  framework::App& app() { return *app_; }
  const std::string& root() const { return root_.path(); }
  /// Waits for the loop to end; its exit code.
  int join();
  /// Waits at most `limit` for the loop to end; its exit code, or nothing
  /// while it is still running.
  std::optional<int> join_for(std::chrono::milliseconds limit);

 private:
  TempDir root_;
  framework::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<framework::BuiltApp> built_;
  std::optional<framework::App> app_;
  std::unique_ptr<framework::headless::LoopThread> loop_;
};

}  // namespace vendelorbix::testing
