#pragma once

// Stand-ins for the save dialog's platform steps, for the failures that
// cannot be provoked while the app otherwise runs: the loop refusing work and
// the system refusing a thread.

#include <functional>
#include <system_error>

#include "shell/export_dialog.h"

namespace vendelorbix::testing {

inline bool main_thread_refuses(const framework::App&, std::function<void()>) {
  return false;
}

inline void no_threads(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

/// The platform's steps with the main thread refusing the dialog.
inline shell::DialogSeams refusing_main_thread() {
  return {main_thread_refuses, shell::platform_dialog_seams().start_waiter};
}

/// The platform's steps with no thread to wait for the dialog.
inline shell::DialogSeams without_waiter_thread() {
  return {shell::platform_dialog_seams().queue_on_main, no_threads};
}

}  // namespace vendelorbix::testing
