/*
 * Keeps a copy of the process arguments behind a mutex and turns them into LaunchArgs on demand.
 * The program name is dropped, and each argument that fails UTF-8 validation becomes an empty
 * optional. The QA switch checks then look for an exact match among the valid arguments.
 */
#include "shell/launch_args.h"

#include <algorithm>
#include <mutex>

#include "support/utf8.h"

namespace vendelorbix::shell {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_argv;

bool has_exact(const LaunchArgs& args, std::string_view wanted) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::optional<std::string>& a) { return a && *a == wanted; });
}

}  // namespace

void record_process_args(int argc, char** argv) {
  std::lock_guard lock(g_mutex);
  g_argv.assign(argv, argv + argc);
}

LaunchArgs launch_args_from(int argc, const char* const* argv) {
  LaunchArgs out;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (support::is_valid_utf8(arg)) {
      out.emplace_back(std::move(arg));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

LaunchArgs launch_args() {
  std::lock_guard lock(g_mutex);
  // These pointers borrow from g_argv, so the lock stays held until launch_args_from has copied
  // each string out of them.
  std::vector<const char*> argv;
  for (const auto& a : g_argv)
    argv.push_back(a.c_str());
  return launch_args_from(static_cast<int>(argv.size()), argv.data());
}

bool qa_simulate_offline(const LaunchArgs& args) {
  return has_exact(args, "--qa-simulate-offline");
}
bool qa_sentry_test_error(const LaunchArgs& args) {
  return has_exact(args, "--qa-sentry-test-error");
}

}  // namespace vendelorbix::shell
