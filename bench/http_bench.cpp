// HTTP facility: a 64 MiB body fetched from a local server and read in chunks
// through the facility's own commands (fetch, fetch_send, fetch_read_body) in
// process, against libcurl fetching the same body from the same server in the
// same process (the floor, same run): one easy handle kept across requests,
// its connection kept alive, the body handed to a write callback that only
// counts it. The figure is the ratio of the two times. The body is read both
// ways the bridge answers: as bytes (BM_FacilityBytes, the page's way) and as
// base64 text (BM_Facility, the way without the web process extension).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/facilities.h"
#include "framework/headless/headless_backend.h"

namespace {

namespace fw = vendelorbix::framework;

constexpr std::size_t kBodySize = std::size_t{64} << 20;

// Serves the same 64 MiB answer to every request, keep-alive, one connection
// at a time.
class BodyServer {
 public:
  BodyServer() : response_(make_response()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

 private:
  static std::string make_response() {
    std::string body(kBodySize, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>((i * 131) >> 7);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      std::string request;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
          break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (request.find("\r\n\r\n") == std::string::npos)
          continue;
        request.clear();
        std::size_t sent = 0;
        while (sent < response_.size()) {
          const ssize_t w =
              ::send(fd, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
          if (w <= 0)
            break;
          sent += static_cast<std::size_t>(w);
        }
      }
      ::close(fd);
    }
  }

  const std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

BodyServer& server() {
  static BodyServer instance;
  return instance;
}

// A framework-only app with the HTTP facility, its loop on a thread, whose
// HTTP grants admit the local server.
struct FacilityApp {
  FacilityApp() : root("/tmp/vx-http-bench-" + std::to_string(::getpid())) {
    auto owned = std::make_unique<fw::headless::HeadlessBackend>(root);
    backend = owned.get();
    fw::Builder builder;
    builder.plugin(fw::http_plugin());
    builder.backend(std::move(owned));
    fw::Context context;
    context.config.identifier = "bench.http";
    context.config.windows.push_back(fw::WindowConfig{});
    auto authority = std::make_shared<fw::CommandAuthority>();
    for (const char* command :
         {"plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
          "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"}) {
      fw::CommandGrant grant;
      grant.window_patterns = {"main"};
      grant.scope = 1;
      authority->allowed[command] = {grant};
    }
    authority->scopes[1].allow = {"http://127.0.0.1:*/*"};
    context.authority = authority;
    auto made = builder.build(std::move(context));
    if (!made.ok())
      throw std::runtime_error(made.error_text());
    built.emplace(std::move(*made));
    loop = std::make_unique<fw::headless::LoopThread>(*backend,
                                                      [this] { return built->run(nullptr); });
    backend->wait_started();
  }
  ~FacilityApp() {
    loop.reset();
    std::system(("rm -rf " + root).c_str());
  }

  std::string call(const std::string& command, const std::string& args) {
    auto answer = backend->invoke("main", "plugin:http|" + command, args);
    if (!answer.ok)
      throw std::runtime_error(command + ": " + answer.json);
    return std::move(answer.json);
  }

  std::string root;
  fw::headless::HeadlessBackend* backend = nullptr;
  std::optional<fw::BuiltApp> built;
  std::unique_ptr<fw::headless::LoopThread> loop;
};

// Bytes carried by a {"chunk":"<base64>","done":...} answer, counted from
// its fixed ends so the count costs nothing next to the transfer.
std::size_t chunk_bytes(const std::string& answer, bool done) {
  constexpr std::size_t kHead = sizeof("{\"chunk\":\"") - 1;
  const std::size_t tail =
      done ? sizeof("\",\"done\":true}") - 1 : sizeof("\",\"done\":false}") - 1;
  const std::size_t end = answer.size() - tail;
  std::size_t size = (end - kHead) / 4 * 3;
  if (end > kHead && answer[end - 1] == '=')
    size -= answer[end - 2] == '=' ? std::size_t{2} : std::size_t{1};
  return size;
}

void BM_Facility(benchmark::State& state) {
  const std::string url = server().url();
  FacilityApp app;
  const std::string fetch_args = "{\"clientConfig\":{\"method\":\"GET\",\"url\":\"" + url +
                                 "\",\"headers\":[],\"data\":null}}";
  for (auto _ : state) {
    const std::string rid = app.call("fetch", fetch_args);
    const std::string rid_args = "{\"rid\":" + rid + "}";
    app.call("fetch_send", rid_args);
    std::size_t total = 0;
    for (;;) {
      const std::string answer = app.call("fetch_read_body", rid_args);
      const bool done = answer.ends_with("\"done\":true}");
      total += chunk_bytes(answer, done);
      if (done)
        break;
    }
    if (total != kBodySize)
      state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodySize));
}

// The byte way, which the page takes where the bridge carries bytes: each
// body read is answered with the sealed file its bytes were received into,
// which the bridge passes on as it is; nothing is encoded.
void BM_FacilityBytes(benchmark::State& state) {
  const std::string url = server().url();
  FacilityApp app;
  const std::string fetch_args = "{\"clientConfig\":{\"method\":\"GET\",\"url\":\"" + url +
                                 "\",\"headers\":[],\"data\":null}}";
  std::size_t reads = 0;
  for (auto _ : state) {
    const std::string rid = app.call("fetch", fetch_args);
    const std::string rid_args = "{\"rid\":" + rid + "}";
    app.call("fetch_send", rid_args);
    std::size_t total = 0;
    for (;;) {
      ++reads;
      const auto read =
          app.backend->invoke_answering_bytes("main", "plugin:http|fetch_read_body", rid_args)
              .get();
      if (!read.answer.ok || !read.bytes) {
        state.SkipWithError(("body read failed: " + read.answer.json).c_str());
        return;
      }
      total += read.bytes->size();
      if (read.answer.json.ends_with("\"done\":true}"))
        break;
    }
    if (total != kBodySize)
      state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodySize));
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(reads) / static_cast<double>(state.iterations()));
}

std::size_t count_body(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::size_t*>(total) += size * count;
  return size * count;
}

// libcurl as a program of its own would use it: one easy handle for every
// request, so the connection and the buffers stay. The argument is the
// receive buffer size in KiB (0: libcurl's default, 16 KiB); the facility
// asks for 256 KiB.
void BM_Libcurl(benchmark::State& state) {
  const std::string url = server().url();
  CURL* easy = curl_easy_init();
  std::size_t total = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &total);
  if (state.range(0) > 0)
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(state.range(0) * 1024));
  for (auto _ : state) {
    total = 0;
    if (curl_easy_perform(easy) != CURLE_OK || total != kBodySize) {
      state.SkipWithError("libcurl transfer failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodySize));
}

BENCHMARK(BM_Facility)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FacilityBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Libcurl)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
