#include "desktop_oauth/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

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

bool set_read_timeout(int fd, nanoseconds timeout) {
  // Rounded up to whole microseconds: a zero timeval would mean no limit.
  const auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(micros / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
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

// Reads for one connection. The first read gets the time left (1 ms..the
// longest read); each later one gets no more than what is left of the
// deadline, and none is started once the deadline has passed, so a peer
// trickling bytes cannot hold the wait past it.
class ConnectionReads {
 public:
  ConnectionReads(int fd, WaitClock::time_point deadline, nanoseconds max_timeout)
      : fd_(fd), deadline_(deadline), max_timeout_(max_timeout) {}

  std::ptrdiff_t operator()(char* data, std::size_t size) {
    const nanoseconds left = time_left(deadline_);
    if (!first_ && left == nanoseconds::zero())
      return -1;
    const nanoseconds timeout = std::clamp(left, kMinReadTimeout, max_timeout_);
    if (first_ || timeout < timeout_) {
      if (!set_read_timeout(fd_, timeout))
        return -1;
      timeout_ = timeout;
    }
    first_ = false;
    for (;;) {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n < 0 && errno == EINTR)
        continue;
      return n;
    }
  }

 private:
  int fd_;
  WaitClock::time_point deadline_;
  nanoseconds max_timeout_;
  nanoseconds timeout_{};
  bool first_ = true;
};

// Serves one connection; an outcome ends the wait.
std::optional<OAuthOutcome> serve_connection(int fd, const ServedAttempt& attempt,
                                             std::optional<std::string>& start_redirect,
                                             WaitClock::time_point deadline,
                                             const WaitTiming& timing) {
  // An accepted socket may carry the listener's non-blocking mode.
  if (!set_blocking(fd, true))
    return std::nullopt;
  const HeadReadResult read = read_head(ConnectionReads(fd, deadline, timing.max_read_timeout));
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

bool cancelled(const std::atomic<bool>& cancel, const std::stop_token& stop) {
  return cancel.load(std::memory_order_acquire) || stop.stop_requested();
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
                               const WaitTiming& timing, std::stop_token stop) {
  const std::optional<std::uint16_t> port = local_port(listener);
  if (!port || !set_blocking(listener, false))
    return OAuthOutcome::refused();
  const ServedAttempt attempt{*port, launcher.attempt_id, launcher.start_token, true};
  std::optional<std::string> start_redirect = launcher.authorize_url;

  if (cancelled(cancel, stop))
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
      // A peer that sends nothing could hold a read for seconds; when the
      // application ends, shutting the socket down makes the read return at
      // once. The callback is gone before the socket is closed.
      const int fd = connection.get();
      std::stop_callback cut_short(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
      if (auto outcome = serve_connection(fd, attempt, start_redirect, deadline, timing))
        return *std::move(outcome);
    }
    // A non-loopback peer is closed here without a byte read or written.
    connection.reset();
    if (cancelled(cancel, stop))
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
