#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for the facility's tests: one thread,
// one connection at a time, each answered by the test's handler.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vendelorbix::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const;
};

class LocalServer {
 public:
  /// The handler writes the whole answer to the connection.
  using Handler = std::function<void(int fd, const SeenRequest& request)>;

  explicit LocalServer(Handler handler);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  /// Connections accepted so far.
  int connections() const { return connections_.load(); }
  std::vector<SeenRequest> requests();
  /// True once the server stops waiting (the handler may check it).
  bool stopping() const { return stop_.load(); }
  /// Holds the connection open, sending nothing, until the peer goes away
  /// (true) or the server stops (false). For handlers.
  bool wait_for_peer_to_go(int fd) const;

  /// Writes everything; false once the peer has gone.
  static bool send_all(int fd, const std::string& bytes);
  /// A complete response with a Content-Length.
  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::vector<std::string>& extra_headers = {});

 private:
  void serve();

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace vendelorbix::testing
