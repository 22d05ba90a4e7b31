#pragma once

#include <string_view>
#include <thread>

namespace vendelorbix::framework {

/// Names a thread for debuggers and `top -H`, from the thread that started
/// it, so the name is there before the thread does any work. The system
/// keeps at most 15 bytes; a longer name is cut. Failures are ignored: a
/// name is only a help.
void name_thread(std::thread& thread, std::string_view name);

}  // namespace vendelorbix::framework
