#pragma once

#include <optional>
#include <string_view>

#include "framework/app.h"
#include "support/unique_fd.h"

namespace vendelorbix::shell {

inline constexpr const char* kSessionWriterLockName = "desktop-session-writer.v1.lock";

/// Tries once to take the exclusive session writer lock in the app's local
/// data folder. Answers the open lock-file handle that holds it, or nothing;
/// every failure is silent. Main thread, during set-up.
std::optional<support::UniqueFd> acquire_session_writer_lock(const framework::App& app);

/// The same attempt for an explicit folder path (the app's local data folder
/// in production). Only the last component of `folder` is ever created; a
/// file or folder that fails a check is left as found. Any thread.
std::optional<support::UniqueFd> acquire_session_writer_lock_at(std::string_view folder);

}  // namespace vendelorbix::shell
