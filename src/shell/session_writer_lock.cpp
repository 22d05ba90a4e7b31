#include "shell/session_writer_lock.h"

namespace vendelorbix::shell {

// The lock is not taken yet, so the session-secret store stays unavailable;
// that is the safe outcome for a copy without the lock.
std::optional<support::UniqueFd> acquire_session_writer_lock(const framework::App&) {
  return std::nullopt;
}

}  // namespace vendelorbix::shell
