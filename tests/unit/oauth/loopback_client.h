#pragma once

// A tiny HTTP client for the loopback tests: it plays the browser against a
// real listener on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/unique_fd.h"

namespace vendelorbix::desktop_oauth::testing {

struct ExchangeOptions {
  /// Another loopback address to connect from (e.g. "127.0.0.2").
  const char* from_address = nullptr;
  /// Closes the sending side after the request, like a peer that gives up.
  bool close_after_send = false;
  /// How long to wait for the server to finish answering.
  std::chrono::milliseconds timeout{5000};
};

inline support::UniqueFd connect_loopback(std::uint16_t port, const char* from_address = nullptr) {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return {};
  if (from_address != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, from_address, &from.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      return {};
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return {};
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// Everything the server sends until it closes (or the timeout passes).
inline std::string receive_all(int fd, std::chrono::milliseconds timeout) {
  std::string received;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return received;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return received;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

/// Whether a socket of this very process listens on 127.0.0.1 at the port.
/// It asks the kernel's socket table and the process's own descriptors, not
/// the port: a port this process freed may meanwhile be taken by another
/// test running in parallel.
inline bool this_process_listens_on(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::set<std::string> listening;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (address == local && state == "0A")  // 0A: LISTEN
      listening.insert("socket:[" + inode + "]");
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && listening.count(target.string()) != 0)
      return true;
  }
  return false;
}

/// Sends one request and answers what came back ("" when nothing did).
inline std::optional<std::string> exchange(std::uint16_t port, std::string_view request,
                                           const ExchangeOptions& options = {}) {
  support::UniqueFd fd = connect_loopback(port, options.from_address);
  if (!fd.valid())
    return std::nullopt;
  send_all(fd.get(), request);
  if (options.close_after_send)
    ::shutdown(fd.get(), SHUT_WR);
  return receive_all(fd.get(), options.timeout);
}

struct Response {
  std::string status;                // "404 Not Found"
  std::vector<std::string> headers;  // lines without CR LF, in order
  std::string body;
};

/// Splits an answer into its parts; nothing when it is not a whole HTTP/1.1 answer.
inline std::optional<Response> parse_response(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 "))
    return std::nullopt;
  Response r;
  std::string_view head = raw.substr(0, end);
  r.body = std::string(raw.substr(end + 4));
  std::size_t line_end = head.find("\r\n");
  r.status = std::string(head.substr(9, line_end - 9));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    r.headers.emplace_back(head.substr(0, line_end));
  }
  return r;
}

}  // namespace vendelorbix::desktop_oauth::testing
