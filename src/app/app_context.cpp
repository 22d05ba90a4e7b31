/*
 * Builds the framework context from the shell's configuration, package information, window icon
 * and command authority plus the given assets, and can run that build on a separate thread with a
 * larger stack. The caller hands a job to the thread, blocks in pthread_join, then moves the
 * context out of the job. An exception during the build, or a failure to set up or start the
 * thread, ends the process with status 101 after writing to standard error. Because of that, a
 * returned context has always been built.
 */
#include "app/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>

#include "shell/app_config.h"
#include "shell/command_authority.h"

namespace vendelorbix::app {

framework::Context build_app_context(std::shared_ptr<const framework::AssetProvider> assets) {
  framework::Context context;
  context.config = shell::build_app_config();
  context.package_info = shell::build_package_info();
  context.default_window_icon = shell::default_window_icon();
  context.assets = std::move(assets);
  context.authority =
      std::make_shared<const framework::CommandAuthority>(shell::build_command_authority());
  return context;
}

namespace {

// 8 * 1024 * 1024 = 8,388,608 bytes, the build thread's stack size.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Lives on the caller's stack and reaches the thread by address; the caller joins before reading
// it, so the address stays valid for the thread's whole run.
struct ContextJob {
  std::function<framework::Context()> build;
  std::optional<framework::Context> context;
};

void* build_context_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context = job->build();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: %s\n", e.what());
    std::fputs("the generated application context failed during creation\n", stderr);
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers, which is why standard error is flushed by hand
    // first.
    std::_Exit(101);
  } catch (...) {
    std::fputs("fatal: unknown error\n", stderr);
    std::fputs("the generated application context failed during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

[[noreturn]] void thread_start_failed(const char* call, int error) {
  std::fprintf(stderr, "failed to start the context-building thread (%s: error %d)\n", call, error);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

framework::Context build_app_context_on_thread(
    std::shared_ptr<const framework::AssetProvider> assets) {
  return build_on_context_thread(
      [assets = std::move(assets)] { return build_app_context(assets); });
}

framework::Context build_on_context_thread(std::function<framework::Context()> build) {
  ContextJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  if (const int e = pthread_attr_init(&attr); e != 0)
    thread_start_failed("pthread_attr_init", e);
  if (const int e = pthread_attr_setstacksize(&attr, kContextStackBytes); e != 0) {
    thread_start_failed("pthread_attr_setstacksize", e);
  }
  pthread_t thread;
  if (const int e = pthread_create(&thread, &attr, build_context_thread, &job); e != 0) {
    thread_start_failed("pthread_create", e);
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "vx-app-context");
  pthread_join(thread, nullptr);
  // Dereferencing holds because the thread either filled context or ended the process.
  return std::move(*job.context);
}

}  // namespace vendelorbix::app
