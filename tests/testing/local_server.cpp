#include "testing/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vendelorbix::testing {

// An exact match, and names are stored lower-cased, so callers ask for "content-length", not
// "Content-Length". The first header of that name wins; an absent one gives an empty string.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return value;
  }
  return {};
}

LocalServer::LocalServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // A failed socket() leaves listener_ negative and is reported by the same throw; because the
  // throw comes before the thread is made, the destructor is not needed to stop anything.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // addr was zeroed, so the bind asked for port 0; getsockname filled in the port actually given.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LocalServer::~LocalServer() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string LocalServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<SeenRequest> LocalServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Polls every 20 ms so that a stop is noticed. recv giving 0 (an orderly close) or an error means
// the peer has gone; any byte the peer does send is read and dropped.
bool LocalServer::wait_for_peer_to_go(int fd) const {
  char byte = 0;
  while (!stopping()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::recv(fd, &byte, 1, 0) <= 0)
      return true;
  }
  return false;
}

bool LocalServer::send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// For example, response(200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
std::string LocalServer::response(int status, const std::string& reason, const std::string& body,
                                  const std::vector<std::string>& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& line : extra_headers)
    out += line + "\r\n";
  out += "\r\n";
  return out + body;
}

namespace {

// Reads one request (head and a Content-Length body); false on a closed or
// idle connection.
bool read_request(int fd, SeenRequest& out, const std::atomic<bool>& stop) {
  // Bytes collect in data until the blank line ends the head. The head is parsed once; after that
  // the loop only waits until the whole body is in.
  std::string data;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  std::size_t body_size = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        out.method = first.substr(0, sp1);
        out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // Walks the header lines after the request line. A line without a colon is skipped. A
        // value loses only its leading spaces.
        while (line_end != std::string::npos && line_end < head.size()) {
          const std::size_t start = line_end + 2;
          line_end = head.find("\r\n", start);
          const std::string line = head.substr(start, line_end - start);
          const auto colon = line.find(':');
          if (colon == std::string::npos)
            continue;
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          out.headers.emplace_back(name, value);
        }
        const std::string length = out.header("content-length");
        // Without a Content-Length the body is taken as empty; a value that is not a number makes
        // std::stoul throw on the serving thread.
        body_size = length.empty() ? 0 : std::stoul(length);
      }
    }
    // For example, a head ending at offset 30 with a body of 5 needs 30 + 4 + 5 = 39 bytes in
    // data.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + body_size) {
      out.body = data.substr(head_end + 4, body_size);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // A 100 ms idle wait gives a chance to notice stop_; while the server runs, an idle connection
    // is kept waiting.
    if (::poll(&p, 1, 100) == 0) {
      if (stop)
        return false;
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

void LocalServer::serve() {
  while (!stop_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      break;
    // Counted at accept, so keep-alive requests on one connection count once.
    ++connections_;
    SeenRequest request;
    // Keep-alive: answer requests on the connection until the client leaves.
    while (!stop_ && read_request(fd, request, stop_)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      handler_(fd, request);
      // read_request appends headers to the object it is given, so each request starts from an
      // empty one.
      request = SeenRequest{};
    }
    ::close(fd);
  }
}

}  // namespace vendelorbix::testing
