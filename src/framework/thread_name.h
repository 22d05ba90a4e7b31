#pragma once

#include <string_view>

namespace vendelorbix::framework {

/// Names the calling thread for debuggers and `top -H`. The system keeps at
/// most 15 bytes; a longer name is cut. Failures are ignored: a name is only
/// a help.
void name_this_thread(std::string_view name);

}  // namespace vendelorbix::framework
