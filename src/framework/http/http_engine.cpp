#include "framework/http/http_engine.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/http/http_redirect.h"
#include "framework/http/http_test_routing.h"
#include "framework/thread_name.h"
#include "support/url/url.h"

namespace vendelorbix::framework {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDefaultConnectTimeoutMs = 30'000;
constexpr long kReceiveBufferSize = 256 * 1024;

// Per-hop data the curl callbacks see; engine thread only.
struct EasyContext {
  HttpTransfer* transfer = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpHop hop;
  std::optional<Clock::time_point> deadline;  // of the whole request
  std::string status_line;
  HttpHeaders received;
  bool head_sent = false;
  bool got_bytes = false;   // body bytes came in this round of curl_multi_perform
  bool redirected = false;  // the response was a redirect; `received` holds its head
  std::array<char, CURL_ERROR_SIZE> error{};
};

std::string_view trim_crlf(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  return line;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// "HTTP/1.1 302 Found" or "HTTP/2 302": the number after the first space.
long status_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos)
    return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9')
      return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// Each response (each 1xx too) starts with a status line; only the last
// one's headers belong to the answer. A redirect ends its hop as soon as its
// head is in: its body is never read, and the next hop is the engine's.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ctx = static_cast<EasyContext*>(user);
  const std::size_t n = size * count;
  const std::string_view line = trim_crlf(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    ctx->status_line = std::string(line);
    ctx->received.clear();
  } else if (line.empty()) {
    if (http_is_redirect(status_of(ctx->status_line), ctx->received)) {
      ctx->redirected = true;
      return 0;  // curl stops the transfer here
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    ctx->received.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim_spaces(line.substr(colon + 1))));
  }
  return n;
}

HttpHead make_head(const EasyContext& ctx) {
  HttpHead head;
  curl_easy_getinfo(ctx.easy, CURLINFO_RESPONSE_CODE, &head.status);
  head.url = ctx.hop.url.href();
  // "HTTP/1.1 404 Not Found": the reason follows the second space; HTTP/2
  // has none.
  const std::string_view line = ctx.status_line;
  if (const auto first = line.find(' '); first != std::string_view::npos) {
    if (const auto second = line.find(' ', first + 1); second != std::string_view::npos)
      head.status_text = std::string(trim_spaces(line.substr(second + 1)));
  }
  head.headers = ctx.received;
  return head;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ctx = static_cast<EasyContext*>(user);
  const std::size_t n = size * count;
  std::optional<HttpHead> head;
  if (!ctx->head_sent) {
    head = make_head(*ctx);
    ctx->head_sent = true;
  }
  // Refused bytes wait for a resume, unless the transfer has failed (it
  // could not keep them, or was cancelled meanwhile): then curl stops.
  if (!ctx->transfer->on_bytes(data, n, std::move(head)))
    return ctx->transfer->failed() ? 0 : CURL_WRITEFUNC_PAUSE;
  ctx->got_bytes = true;
  return n;
}

std::string failure_text(CURLcode code, const EasyContext& ctx) {
  if (code == CURLE_OPERATION_TIMEDOUT)
    return "request timed out";
  const std::string_view detail = ctx.error.data();
  return "request failed: " + std::string(detail.empty() ? curl_easy_strerror(code) : detail);
}

// The transfer ended in a failure: its request body goes first, on this
// thread (see HttpTransfer::release_body), then its readers learn it.
void end_failed(const std::shared_ptr<HttpTransfer>& transfer, const std::string& text) {
  transfer->release_body();
  transfer->fail(text);
}

void global_init() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

struct HttpEngine::Impl {
  enum class Op { kStart, kCancel, kResume };

  std::string jar;
  bool jar_loaded = false;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;

  std::mutex mutex;
  std::vector<std::pair<Op, std::shared_ptr<HttpTransfer>>> ops;
  bool stop = false;

  // Engine thread only.
  struct Live {
    std::shared_ptr<HttpTransfer> transfer;
    std::unique_ptr<EasyContext> ctx;
  };
  std::map<CURL*, Live> live;
  std::thread thread;
  HttpTestRouting test_routing;

  void post(Op op, std::shared_ptr<HttpTransfer> transfer) {
    {
      std::lock_guard lock(mutex);
      ops.emplace_back(op, std::move(transfer));
    }
    curl_multi_wakeup(multi);
  }

  void run();
  void add(const std::shared_ptr<HttpTransfer>& transfer);
  void start_hop(const std::shared_ptr<HttpTransfer>& transfer, HttpHop hop,
                 std::optional<Clock::time_point> deadline);
  CURL* find(const HttpTransfer* transfer) const;
  void release(CURL* easy);
  void finish(CURL* easy, CURLcode code);
};

CURL* HttpEngine::Impl::find(const HttpTransfer* transfer) const {
  for (const auto& [easy, item] : live) {
    if (item.transfer.get() == transfer)
      return easy;
  }
  return nullptr;
}

void HttpEngine::Impl::add(const std::shared_ptr<HttpTransfer>& transfer) {
  // Cancelled before it could start: nothing goes out.
  if (transfer->failed()) {
    transfer->release_body();
    return;
  }
  const HttpRequestParams& params = transfer->params();
  auto url = support::url::parse(params.url);
  if (!url) {
    end_failed(transfer, "invalid url: " + params.url);
    return;
  }
  std::optional<Clock::time_point> deadline;
  if (params.timeout_ms)
    deadline = Clock::now() + std::chrono::milliseconds(*params.timeout_ms);
  start_hop(transfer,
            HttpHop{std::move(*url), params.method, params.headers, params.body.has_value(), 0},
            deadline);
}

void HttpEngine::Impl::start_hop(const std::shared_ptr<HttpTransfer>& transfer, HttpHop hop,
                                 std::optional<Clock::time_point> deadline) {
  long timeout_ms = 0;
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) {
      end_failed(transfer, "request timed out");
      return;
    }
    timeout_ms = static_cast<long>(left);
  }
  auto ctx = std::make_unique<EasyContext>();
  ctx->transfer = transfer.get();
  ctx->hop = std::move(hop);
  ctx->deadline = deadline;
  ctx->easy = curl_easy_init();
  if (!ctx->easy) {
    end_failed(transfer, "request failed: could not create a transfer");
    return;
  }
  CURL* easy = ctx->easy;
  const HttpRequestParams& params = transfer->params();
  const HttpHop& current = ctx->hop;
  const std::string url = current.url.href();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Every hop must pass the scope first, so curl never follows one itself.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ctx->error.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, ctx.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, ctx.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   params.connect_timeout_ms.value_or(kDefaultConnectTimeoutMs));
  if (deadline)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  test_routing.apply(easy);

  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  if (!jar.empty()) {
    // The shared store reads the jar once; every transfer writes it back
    // when it ends, so the file follows the store.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, jar_loaded ? "" : jar.c_str());
    curl_easy_setopt(easy, CURLOPT_COOKIEJAR, jar.c_str());
    jar_loaded = true;
  } else {
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }

  for (const auto& [name, value] : current.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    ctx->headers = curl_slist_append(ctx->headers, line.c_str());
  }
  // A page's fetch never waits for "100 Continue" (and cannot ask for it).
  ctx->headers = curl_slist_append(ctx->headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ctx->headers);

  const ByteBlock* body = current.with_body && params.body ? &*params.body : nullptr;
  if (current.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (current.method == "GET" && !body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (body || current.method == "POST") {
      // curl reads the body from the parameters, which live as long as the
      // transfer. (A null here would make curl read the body from stdin.)
      const curl_off_t size = body ? static_cast<curl_off_t>(body->size()) : 0;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                       size > 0 ? static_cast<const void*>(body->data()) : "");
    }
    if (current.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, current.method.c_str());
  }

  std::weak_ptr<HttpTransfer> weak = transfer;
  transfer->set_on_resume([this, weak] {
    if (auto t = weak.lock())
      post(Op::kResume, std::move(t));
  });
  live.emplace(easy, Live{transfer, std::move(ctx)});
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    release(easy);
    end_failed(transfer, "request failed: could not start the transfer");
  }
}

void HttpEngine::Impl::release(CURL* easy) {
  const auto it = live.find(easy);
  if (it == live.end())
    return;
  Live item = std::move(it->second);
  live.erase(it);
  item.transfer->set_on_resume(nullptr);
  curl_multi_remove_handle(multi, easy);
  // Cleaning up writes the shared cookie store to the jar.
  curl_easy_cleanup(easy);
  curl_slist_free_all(item.ctx->headers);
}

void HttpEngine::Impl::finish(CURL* easy, CURLcode code) {
  const auto it = live.find(easy);
  if (it == live.end())
    return;
  std::shared_ptr<HttpTransfer> transfer = it->second.transfer;
  const EasyContext& ctx = *it->second.ctx;
  if (ctx.redirected) {
    auto next =
        http_redirect_hop(ctx.hop, status_of(ctx.status_line), ctx.received, transfer->scope());
    const auto deadline = ctx.deadline;
    // The hop's cookies reach the jar before the next hop starts.
    release(easy);
    if (next.ok()) {
      start_hop(transfer, std::move(*next), deadline);
      return;
    }
    end_failed(transfer, next.error_text());
    return;
  }
  std::optional<HttpHead> head;
  if (code == CURLE_OK && !ctx.head_sent)
    head = make_head(ctx);
  const std::string failure = code == CURLE_OK ? std::string() : failure_text(code, ctx);
  // The jar is written before anyone learns the request ended.
  release(easy);
  // No hop follows: the body has been sent, and its bytes go back now, not
  // when the page has read the answer.
  transfer->release_body();
  if (code == CURLE_OK)
    transfer->on_complete(std::move(head));
  else
    end_failed(transfer, failure);
}

void HttpEngine::Impl::run() {
  std::vector<std::pair<Op, std::shared_ptr<HttpTransfer>>> todo;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stop)
        break;
      todo.swap(ops);
    }
    for (auto& [op, transfer] : todo) {
      switch (op) {
        case Op::kStart:
          add(transfer);
          break;
        case Op::kCancel:
          if (CURL* easy = find(transfer.get()))
            release(easy);
          end_failed(transfer, "request cancelled");
          break;
        case Op::kResume:
          if (CURL* easy = find(transfer.get()))
            curl_easy_pause(easy, CURLPAUSE_CONT);
          break;
      }
    }
    todo.clear();
    int running = 0;
    curl_multi_perform(multi, &running);
    // curl hands a receive over in pieces of 16 KiB; a waiting read gets all
    // of this round's at once instead of one answer for each piece.
    for (auto& [easy, item] : live) {
      if (item.ctx->got_bytes) {
        item.ctx->got_bytes = false;
        item.transfer->on_received();
      }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE)
        continue;
      // The message dies with its handle; keep what finish() needs.
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      finish(easy, code);
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  while (!live.empty()) {
    auto transfer = live.begin()->second.transfer;
    release(live.begin()->first);
    end_failed(transfer, "request cancelled");
  }
}

HttpEngine::HttpEngine(std::string cookie_jar) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->jar = std::move(cookie_jar);
  impl_->multi = curl_multi_init();
  impl_->share = curl_share_init();
  // One thread drives every transfer, so the shared store needs no locks.
  // TLS sessions are shared too: each hop has an easy handle of its own,
  // whose session cache would die with it, so every request to a server
  // that closes its connections would pay a full handshake. Connections
  // need no share: the multi handle already keeps one pool for every
  // transfer.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  name_thread(impl_->thread, "vx-http");
}

HttpEngine::~HttpEngine() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  for (auto& [op, transfer] : impl_->ops)
    end_failed(transfer, "request cancelled");
  curl_multi_cleanup(impl_->multi);
  curl_share_cleanup(impl_->share);
}

void HttpEngine::start(std::shared_ptr<HttpTransfer> transfer) {
  impl_->post(Impl::Op::kStart, std::move(transfer));
}

void HttpEngine::cancel(std::shared_ptr<HttpTransfer> transfer) {
  impl_->post(Impl::Op::kCancel, std::move(transfer));
}

}  // namespace vendelorbix::framework
