#pragma once

#include <optional>

#include "framework/app.h"
#include "support/unique_fd.h"

namespace vendelorbix::shell {

inline constexpr const char* kSessionWriterLockName = "desktop-session-writer.v1.lock";

/// Tries once to take the exclusive session writer lock in the app's local
/// data folder. Answers the open lock-file handle that holds it, or nothing;
/// every failure is silent. Main thread, during set-up.
std::optional<support::UniqueFd> acquire_session_writer_lock(const framework::App& app);

}  // namespace vendelorbix::shell
