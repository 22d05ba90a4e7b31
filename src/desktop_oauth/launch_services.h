#pragma once

#include <string_view>

namespace vendelorbix::desktop_oauth::launch_services {

/// Asks the system to open the URL in the default browser. True when the
/// system accepted it; false when it refused or when the URL would not reach
/// the browser exactly as written. Never throws. Blocking-pool threads only:
/// the call may start a process.
bool open(std::string_view url);

}  // namespace vendelorbix::desktop_oauth::launch_services
