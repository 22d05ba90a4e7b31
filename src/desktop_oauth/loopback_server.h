#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "desktop_oauth/outcome.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace vendelorbix::desktop_oauth {

/// Shared between an attempt, its hand-out and its running wait. Set with
/// release ordering, read with acquire ordering, never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

using WaitClock = std::chrono::steady_clock;

/// The wait's timings. Tests shorten them; the program uses the defaults.
struct WaitTiming {
  /// From the start of the wait, which is after the browser was asked to
  /// open the start page.
  std::chrono::nanoseconds deadline_after = std::chrono::seconds(600);
  /// Sleep between accept attempts while nothing is pending, and the longest
  /// slice a connection's read waits before the cancel flag is looked at again.
  std::chrono::nanoseconds poll_period = std::chrono::milliseconds(50);
  /// Longest single read on a connection; the shortest is 1 ms.
  std::chrono::nanoseconds max_read_timeout = std::chrono::seconds(5);
};

/// What a test can watch of a running wait; the program passes none.
struct WaitProbe {
  /// Reads begun on accepted connections: it moves as soon as the wait starts
  /// waiting for a connection's bytes.
  std::atomic<int> reads_begun{0};
};

/// What the wait needs of its attempt.
struct Launcher {
  std::string attempt_id;     // 32 lower-case hex digits
  std::string start_token;    // 64 lower-case hex digits
  std::string authorize_url;  // the accepted URL's serialisation, sent as the redirect
};

/// A TCP listener on 127.0.0.1 with a port of the system's choosing.
support::Result<support::UniqueFd> bind_loopback_listener();

/// The local port of a bound socket.
std::optional<std::uint16_t> local_port(int socket_fd);

/// True for IPv4 127.0.0.0/8 and IPv6 ::1.
bool is_loopback_peer(const void* sockaddr, std::size_t length);

/// Serves the listener until the attempt has an outcome, the cancel flag is
/// set or the deadline passes. One connection at a time; never fails (a
/// listener that cannot be prepared gives refused). A requested `stop` (the
/// application is ending) ends it as cancelled too. Both are also seen in the
/// middle of a connection: its reads wait in slices of the poll period, and a
/// head that arrives after either is dropped unanswered, so a cancelled
/// attempt never ends with a code. Blocking-pool threads only: it sleeps and
/// blocks on reads.
OAuthOutcome wait_for_callback(int listener, const Launcher& launcher,
                               const std::atomic<bool>& cancel, WaitClock::time_point deadline,
                               const WaitTiming& timing, std::stop_token stop = {},
                               WaitProbe* probe = nullptr);

/// The wait task: fixes the deadline from its own start, runs
/// wait_for_callback and closes the listener. Blocking-pool threads only.
OAuthOutcome run_wait(support::UniqueFd listener, Launcher launcher, CancelFlag cancel,
                      const WaitTiming& timing, std::stop_token stop = {});

}  // namespace vendelorbix::desktop_oauth
