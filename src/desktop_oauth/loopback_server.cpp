#include "desktop_oauth/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "desktop_oauth/loopback_http.h"
#include "support/utf8.h"

namespace vendelorbix::desktop_oauth {
namespace {

using std::chrono::nanoseconds;

constexpr int kListenBacklog = 16;
constexpr nanoseconds kMinReadTimeout = std::chrono::milliseconds(1);

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0)
    return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

void write_all_ignoring_failure(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a browser that already went away must not end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void respond(int fd, std::string_view status, std::string_view body) {
  write_all_ignoring_failure(fd, format_response(status, body));
}

nanoseconds time_left(WaitClock::time_point deadline) {
  return std::max(nanoseconds::zero(), deadline - WaitClock::now());
}

// Whether the attempt has been cancelled or the application is ending; both
// end the wait as cancelled.
struct EndRequested {
  const std::atomic<bool>& cancel;
  const std::stop_token& stop;

  bool operator()() const {
    return cancel.load(std::memory_order_acquire) || stop.stop_requested();
  }
};

// Reads for one connection. The first read gets the time left (1 ms..the
// longest read); each later one gets no more than what is left of the
// deadline, and none is started once the deadline has passed, so a peer
// trickling bytes cannot hold the wait past it.
//
// A read waits in slices of the poll period and looks at the cancel flag and
// the stop before each one: a browser may open a connection and leave it idle
// for later use, and a cancel must not wait for that read to time out. A read
// ended that way fails like a timed-out one.
class ConnectionReads {
 public:
  ConnectionReads(int fd, WaitClock::time_point deadline, const WaitTiming& timing,
                  EndRequested end_requested, WaitProbe* probe)
      : fd_(fd),
        deadline_(deadline),
        timing_(timing),
        end_requested_(end_requested),
        probe_(probe) {}

  std::ptrdiff_t operator()(char* data, std::size_t size) {
    const nanoseconds left = time_left(deadline_);
    if (!first_ && left == nanoseconds::zero())
      return -1;
    const nanoseconds timeout = std::clamp(left, kMinReadTimeout, timing_.max_read_timeout);
    if (first_ || timeout < timeout_)
      timeout_ = timeout;
    first_ = false;
    if (probe_ != nullptr)
      probe_->reads_begun.fetch_add(1, std::memory_order_relaxed);
    const WaitClock::time_point read_until = WaitClock::now() + timeout_;
    for (;;) {
      if (end_requested_())
        return -1;
      const nanoseconds read_left = read_until - WaitClock::now();
      if (read_left <= nanoseconds::zero())
        return -1;
      // Rounded up: a slice of zero milliseconds would spin.
      const auto slice =
          std::chrono::ceil<std::chrono::milliseconds>(std::min(read_left, timing_.poll_period));
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(slice.count()));
      if (polled < 0 && errno != EINTR)
        return -1;
      if (polled <= 0)
        continue;
      const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        continue;
      return n;
    }
  }

 private:
  int fd_;
  WaitClock::time_point deadline_;
  const WaitTiming& timing_;
  EndRequested end_requested_;
  WaitProbe* probe_;
  nanoseconds timeout_{};
  bool first_ = true;
};

// Serves one connection; an outcome ends the wait.
std::optional<OAuthOutcome> serve_connection(int fd, const ServedAttempt& attempt,
                                             std::optional<std::string>& start_redirect,
                                             WaitClock::time_point deadline,
                                             const WaitTiming& timing, EndRequested end_requested,
                                             WaitProbe* probe) {
  // An accepted socket may carry the listener's non-blocking mode; the
  // answer is written whole in blocking mode.
  if (!set_blocking(fd, true))
    return std::nullopt;
  const HeadReadResult read =
      read_head(ConnectionReads(fd, deadline, timing, end_requested, probe));
  // The head may have come in just after a cancel: a cancelled attempt gives
  // the browser a closed connection, as it would find the port closed, and
  // never acts on what it asked for.
  if (end_requested())
    return OAuthOutcome::cancelled();
  if (read.status == HeadRead::kTooLarge) {
    respond(fd, kStatusTooLarge, {});
    return std::nullopt;
  }
  if (read.status != HeadRead::kHead)
    return std::nullopt;
  if (!support::is_valid_utf8(read.head)) {
    respond(fd, kStatusBadRequest, {});
    return std::nullopt;
  }
  ServedAttempt current = attempt;
  current.start_held = start_redirect.has_value();
  const Classified classified = classify_request(read.head, current);
  switch (classified.action) {
    case RequestAction::kBadRequest:
      respond(fd, kStatusBadRequest, {});
      return std::nullopt;
    case RequestAction::kNotFound:
      respond(fd, kStatusNotFound, {});
      return std::nullopt;
    case RequestAction::kMethodNotAllowed:
      respond(fd, kStatusMethodNotAllowed, {});
      return std::nullopt;
    case RequestAction::kServeStart:
      // The start counts as served even if the write fails: the token must
      // not open the way twice.
      write_all_ignoring_failure(fd, format_start_redirect(*start_redirect));
      start_redirect.reset();
      return std::nullopt;
    case RequestAction::kConflict:
      respond(fd, kStatusConflict, kInterruptedPage);
      return OAuthOutcome::interrupted();
    case RequestAction::kCallback: {
      OAuthOutcome outcome = callback_outcome(classified.query);
      respond(fd, kStatusOk, kSuccessPage);
      return outcome;
    }
  }
  return std::nullopt;
}

}  // namespace

support::Result<support::UniqueFd> bind_loopback_listener() {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return support::err(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return support::err(std::string("bind: ") + std::strerror(errno));
  if (::listen(fd.get(), kListenBacklog) != 0)
    return support::err(std::string("listen: ") + std::strerror(errno));
  return fd;
}

std::optional<std::uint16_t> local_port(int socket_fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
    return std::nullopt;
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in))
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return std::nullopt;
}

bool is_loopback_peer(const void* address, std::size_t length) {
  sockaddr_storage storage{};
  if (length > sizeof storage || length < sizeof(sa_family_t))
    return false;
  std::memcpy(&storage, address, length);
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

OAuthOutcome wait_for_callback(int listener, const Launcher& launcher,
                               const std::atomic<bool>& cancel, WaitClock::time_point deadline,
                               const WaitTiming& timing, std::stop_token stop, WaitProbe* probe) {
  const std::optional<std::uint16_t> port = local_port(listener);
  if (!port || !set_blocking(listener, false))
    return OAuthOutcome::refused();
  const ServedAttempt attempt{*port, launcher.attempt_id, launcher.start_token, true};
  std::optional<std::string> start_redirect = launcher.authorize_url;
  const EndRequested end_requested{cancel, stop};

  if (end_requested())
    return OAuthOutcome::cancelled();
  for (;;) {
    if (WaitClock::now() >= deadline)
      return OAuthOutcome::timed_out();
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    support::UniqueFd connection(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (!connection.valid()) {
      std::this_thread::sleep_for(timing.poll_period);
    } else if (is_loopback_peer(&peer, peer_length)) {
      if (auto outcome = serve_connection(connection.get(), attempt, start_redirect, deadline,
                                          timing, end_requested, probe))
        return *std::move(outcome);
    }
    // A non-loopback peer is closed here without a byte read or written.
    connection.reset();
    if (end_requested())
      return OAuthOutcome::cancelled();
  }
}

OAuthOutcome run_wait(support::UniqueFd listener, Launcher launcher, CancelFlag cancel,
                      const WaitTiming& timing, std::stop_token stop) {
  const WaitClock::time_point deadline =
      WaitClock::now() + std::chrono::duration_cast<WaitClock::duration>(timing.deadline_after);
  return wait_for_callback(listener.get(), launcher, *cancel, deadline, timing, std::move(stop));
}

}  // namespace vendelorbix::desktop_oauth
