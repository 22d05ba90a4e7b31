#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace vendelorbix::framework {

/// Writes the one line that tells an exception stopped at a boundary:
/// "<boundary> ended with an exception: <what>". `what` may be null for an
/// exception of a type that has none. Any thread; never throws.
void report_escaped_exception(std::string_view boundary, const char* what) noexcept;

/// Runs a callback that the framework makes into code it does not own (a
/// tray, window or run-event handler, work posted to the main thread or the
/// runtime). Whatever it throws stops here: one line on standard error names
/// the boundary and the exception, and the caller carries on, so the event
/// loop and the workers outlive a faulty handler. Any thread.
template <class F>
void guard_callback(std::string_view boundary, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    report_escaped_exception(boundary, e.what());
  } catch (...) {
    report_escaped_exception(boundary, nullptr);
  }
}

}  // namespace vendelorbix::framework
