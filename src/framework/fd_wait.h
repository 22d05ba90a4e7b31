#pragma once

#include "framework/runtime.h"

namespace vendelorbix::framework {

/// Suspends the calling coroutine until the file descriptor can take a write
/// without blocking, or has failed or hung up (the next write then says
/// which), while no thread waits for it: the runtime's event demultiplexer
/// watches the descriptor. Answers 0, or the error number when the descriptor
/// cannot be watched. A wait still pending when the runtime shuts down is
/// dropped with its coroutine, so it never holds up the exit. The descriptor
/// stays the caller's. Runs on a runtime task.
Task<int> wait_writable(int fd);

}  // namespace vendelorbix::framework
