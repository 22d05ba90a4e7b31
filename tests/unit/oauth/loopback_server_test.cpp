// The loopback wait over real sockets on 127.0.0.1: one table of requests and what the server
// answers and does, then the cancel flag, the deadline and the peers it serves.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "desktop_oauth/loopback_http.h"
#include "desktop_oauth/loopback_server.h"
#include "loopback_client.h"
#include "testing/wait.h"

namespace vendelorbix::desktop_oauth {
namespace {

using namespace std::chrono_literals;
using testing::exchange;
using testing::ExchangeOptions;
using vendelorbix::testing::wait_until;

// The attempt id fills `{id}` in callback paths; the callback-of-another-attempt row uses a
// different id of the same length.
constexpr const char* kAttemptId = "0123456789abcdef0123456789abcdef";
// The token fills `{token}` in start paths; the shortened-token row relies on its 64 characters by
// taking the first 63.
constexpr const char* kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The start page must redirect to exactly this URL; `expect_answer` compares the Location line
// with it.
constexpr const char* kAuthorizeUrl =
    "https://backend.example/auth/v1/authorize?provider=google&code_challenge_method=s256";

// Timing for most tests: long enough that only a request, a cancel or a stop ends a wait, short
// enough that cancels are seen quickly.
WaitTiming quick_timing() {
  WaitTiming t;
  // 30 s is far beyond any table row, so a still-waiting row never times out before the loop
  // cancels it.
  t.deadline_after = 30s;
  // A 5 ms poll keeps each row that ends with a cancel short, since the cancel is seen on the next
  // poll.
  t.poll_period = 5ms;
  // Caps a single read on an accepted connection. The read time-out row sends nothing and expects
  // no answer, and this cap keeps that short; tests that must hold a read raise it.
  t.max_read_timeout = 300ms;
  return t;
}

// One wait running on a thread of its own, as the blocking pool would run it.
class WaitUnderTest {
 public:
  // Binds a fresh listener per wait, so each test or row gets its own port and nothing carries
  // over from an earlier wait.
  explicit WaitUnderTest(WaitTiming timing = quick_timing(), bool cancelled_before = false) {
    auto bound = bind_loopback_listener();
    EXPECT_TRUE(bound.ok());
    // Falls back to port 0 when `local_port` fails, which makes later connects fail visibly rather
    // than the constructor throwing.
    port_ = local_port(bound->get()).value_or(0);
    // A fresh shared flag per wait. With `cancelled_before`, the wait starts already cancelled.
    flag_ = std::make_shared<std::atomic<bool>>(cancelled_before);
    // The listener is moved into the task and `flag_` is shared by pointer, while `probe_` and the
    // stop token come from this object. The object must therefore outlive the task, which the
    // destructor and the member order ensure.
    done_ = std::async(std::launch::async, [listener = std::move(*bound), flag = flag_, timing,
                                            stop = stop_.get_token(), probe = &probe_]() mutable {
      // Closed when the wait returns, as the wait task closes it.
      const support::UniqueFd owned = std::move(listener);
      // The deadline is fixed on the wait thread when it starts, `deadline_after` past
      // `WaitClock::now()`, converted to WaitClock's duration type.
      return wait_for_callback(
          owned.get(), Launcher{kAttemptId, kToken, kAuthorizeUrl}, *flag,
          WaitClock::now() + std::chrono::duration_cast<WaitClock::duration>(timing.deadline_after),
          timing, stop, probe);
    });
  }
  // While the outcome is still untaken, the destructor sets the cancel flag and blocks until the
  // task returns, so a row whose wait is still running stops it before the probe and stop source
  // go away. After `outcome()` has taken the result, `done_` is no longer valid and nothing is
  // done.
  ~WaitUnderTest() {
    if (done_.valid()) {
      flag_->store(true, std::memory_order_release);
      done_.wait();
    }
  }

  std::uint16_t port() const { return port_; }

  // Reads begun on accepted connections so far.
  int reads_begun() const { return probe_.reads_begun.load(); }

  // The outcome the wait ended with (it must end within a few seconds).
  std::optional<OAuthOutcome> outcome() {
    // Waits at most 10 s, so a wait that never ends fails the test with `nullopt` instead of
    // hanging it. `get()` consumes the result, which is why the destructor checks `valid()`.
    if (done_.wait_for(10s) != std::future_status::ready)
      return std::nullopt;
    return done_.get();
  }

  // Cancels; a wait that was still going answers cancelled.
  std::optional<OAuthOutcome> cancel() {
    // The flag is set first and the outcome awaited after, so the answer is whatever the wait
    // returns once it sees the flag.
    cancel_only();
    return outcome();
  }
  // Only sets the flag and returns, so a test can act on a connection between the cancel and the
  // wait's end.
  void cancel_only() {
    // The time is taken before the flag is stored, so latencies measured from `cancelled_at()`
    // cover the whole way from the store to the outcome.
    cancelled_at_ = std::chrono::steady_clock::now();
    flag_->store(true, std::memory_order_release);
  }
  std::chrono::steady_clock::time_point cancelled_at() const { return cancelled_at_; }

  // The application ends: the runtime's stop is requested.
  std::optional<OAuthOutcome> stop() {
    // Only the stop token given to the task is signalled; the cancel flag stays false, so a
    // cancelled outcome here comes from the stop alone.
    stop_.request_stop();
    return outcome();
  }

 private:
  std::stop_source stop_;
  WaitProbe probe_;
  std::uint16_t port_ = 0;
  CancelFlag flag_;
  // Declared after `flag_`, `probe_` and `stop_`, so it is destroyed before them; its task uses
  // all three.
  std::future<OAuthOutcome> done_;
  std::chrono::steady_clock::time_point cancelled_at_;
};

// The next search starts after the inserted text, so a replacement is never searched again. For
// example, `replace_all("aa", "a", "ba")` gives "baa", then searches from 2 and gives "baba".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// None of the inserted values contains a brace, so the order of the three passes does not change
// the result.
std::string expand(std::string s, std::uint16_t port) {
  s = replace_all(std::move(s), "{port}", std::to_string(port));
  s = replace_all(std::move(s), "{token}", kToken);
  return replace_all(std::move(s), "{id}", kAttemptId);
}

// Builds the request line, the header lines and the blank line. The defaults give a valid request
// with the right Host, so each row changes one part to break one rule.
std::string request(const std::string& method, const std::string& target,
                    const std::string& version = "HTTP/1.1",
                    const std::string& headers = "Host: 127.0.0.1:{port}\r\n") {
  return method + " " + target + " " + version + "\r\n" + headers + "\r\n";
}

std::string start_request() {
  return request("GET", "/start/{token}");
}

std::string callback(const std::string& query) {
  return request("GET", "/auth/callback/{id}?" + query);
}

// Splits `kSecurityHeaders` at each CR LF into lines without their ending. Each line ends in CR
// LF, as the fixed text in the response test shows, so each pass takes one whole line.
std::vector<std::string> security_lines() {
  std::vector<std::string> lines;
  std::string_view rest = kSecurityHeaders;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  return lines;
}

// `kNoAnswer` means the connection ends with no bytes; `kEmpty` is a text/plain answer of length
// 0; the rest are the redirect and the two HTML pages.
enum class Body { kNoAnswer, kEmpty, kRedirect, kSuccessPage, kInterruptedPage };

// Checks one raw answer: the status line, every header in order and the body.
void expect_answer(const std::string& raw, const std::string& status, Body body) {
  // An expected non-answer means the raw reply must be empty, and nothing is parsed.
  if (body == Body::kNoAnswer) {
    EXPECT_EQ(raw, "");
    return;
  }
  const auto response = testing::parse_response(raw);
  ASSERT_TRUE(response) << raw;
  EXPECT_EQ(response->status, status);
  std::vector<std::string> headers;
  std::string expected_body;
  // The redirect carries no Content-Type, only Location and a zero Content-Length before the
  // security lines.
  if (body == Body::kRedirect) {
    headers = {std::string("Location: ") + kAuthorizeUrl, "Content-Length: 0"};
  } else {
    if (body == Body::kSuccessPage)
      expected_body = kSuccessPage;
    if (body == Body::kInterruptedPage)
      expected_body = kInterruptedPage;
    // `kEmpty` leaves `expected_body` empty, so its Content-Length is 0; the pages use their own
    // lengths, 168 and 179.
    headers = {body == Body::kEmpty ? "Content-Type: text/plain; charset=utf-8"
                                    : "Content-Type: text/html; charset=utf-8",
               "Content-Length: " + std::to_string(expected_body.size())};
  }
  for (const std::string& line : security_lines())
    headers.push_back(line);
  // Compared as a list, so a header out of order or an extra header fails as well as a wrong
  // value.
  EXPECT_EQ(response->headers, headers);
  EXPECT_EQ(response->body, expected_body);
}

// An empty expected outcome marks rows where the wait must still be running after the answer; the
// loop then cancels and expects cancelled.
const std::optional<OAuthOutcome> kKeepsWaiting = std::nullopt;

// Each row gets a fresh wait on a new port, so a row that ends the attempt cannot affect the next
// one.
TEST(LoopbackServer, AnswersEachRequestAndEndsOrGoesOn) {
  // 512 characters is the longest code that is passed on; the row with one more is refused.
  const std::string long_code(512, 'C');
  const struct Case {
    const char* name;
    bool start_first;  // the start page is served before the request
    std::string request;
    // The status text after the HTTP version, empty when no answer is expected. Malformed request
    // lines and heads with bytes that are not UTF-8 get 400, a head over the limit 431 and a POST
    // callback 405, all leaving the wait running.
    std::string status;
    Body body;
    // After the start, the outcome follows the query. One percent-decoded code of 1 to 512
    // characters, without +, and with no error, `error_code` or token beside it, gives that code.
    // `error_code` wins over `error`, and the last `error` counts. An error value that is empty,
    // over 64 characters or has a capital or space becomes `provider_error`. Anything else, an
    // error beside a token included, is refused.
    std::optional<OAuthOutcome> outcome;
    // Per-row client settings for the exchange. Rows set `from_address` to another loopback
    // address or `close_after_send` for the early close.
    ExchangeOptions options = {};
  } cases[] = {
      // The start page.
      {"start", false, start_request(), "302 Found", Body::kRedirect, kKeepsWaiting},
      {"start over HTTP/1.0", false, request("GET", "/start/{token}", "HTTP/1.0"), "302 Found",
       Body::kRedirect, kKeepsWaiting},
      {"start from 127.0.0.2",
       false,
       start_request(),
       "302 Found",
       Body::kRedirect,
       kKeepsWaiting,
       {.from_address = "127.0.0.2"}},
      {"start served once, then 409", true, start_request(), "409 Conflict", Body::kInterruptedPage,
       OAuthOutcome::interrupted()},
      {"HEAD start", false, request("HEAD", "/start/{token}"), "409 Conflict",
       Body::kInterruptedPage, OAuthOutcome::interrupted()},
      {"POST start", false, request("POST", "/start/{token}"), "409 Conflict",
       Body::kInterruptedPage, OAuthOutcome::interrupted()},
      {"lower-case get", false, request("get", "/start/{token}"), "409 Conflict",
       Body::kInterruptedPage, OAuthOutcome::interrupted()},
      {"bare /start", false, request("GET", "/start"), "409 Conflict", Body::kInterruptedPage,
       OAuthOutcome::interrupted()},
      {"wrong token", false, request("GET", "/start/{token}0"), "409 Conflict",
       Body::kInterruptedPage, OAuthOutcome::interrupted()},
      {"shortened token", false,
       request("GET", std::string("/start/") + std::string(kToken).substr(0, 63)), "409 Conflict",
       Body::kInterruptedPage, OAuthOutcome::interrupted()},
      {"start with a query", false, request("GET", "/start/{token}?"), "409 Conflict",
       Body::kInterruptedPage, OAuthOutcome::interrupted()},
      {"/startx", false, request("GET", "/startx"), "404 Not Found", Body::kEmpty, kKeepsWaiting},
      {"other path", false, request("GET", "/favicon.ico"), "404 Not Found", Body::kEmpty,
       kKeepsWaiting},
      {"# in the target", false, request("GET", "/start/{token}#"), "404 Not Found", Body::kEmpty,
       kKeepsWaiting},
      // The callback path.
      {"callback before the start", false, callback("code=abc"), "409 Conflict",
       Body::kInterruptedPage, OAuthOutcome::interrupted()},
      {"POST callback before the start", false, request("POST", "/auth/callback/{id}?code=abc"),
       "405 Method Not Allowed", Body::kEmpty, kKeepsWaiting},
      {"POST callback after the start", true, request("POST", "/auth/callback/{id}?code=abc"),
       "405 Method Not Allowed", Body::kEmpty, kKeepsWaiting},
      {"callback of another attempt", true,
       request("GET", "/auth/callback/ffffffffffffffffffffffffffffffff?code=abc"), "404 Not Found",
       Body::kEmpty, kKeepsWaiting},
      // The Host rule.
      {"Host localhost", false,
       request("GET", "/start/{token}", "HTTP/1.1", "Host: localhost:{port}\r\n"), "404 Not Found",
       Body::kEmpty, kKeepsWaiting},
      {"Host without port", false,
       request("GET", "/start/{token}", "HTTP/1.1", "Host: 127.0.0.1\r\n"), "404 Not Found",
       Body::kEmpty, kKeepsWaiting},
      {"Host port with a leading zero", false,
       request("GET", "/start/{token}", "HTTP/1.1", "Host: 127.0.0.1:0{port}\r\n"), "404 Not Found",
       Body::kEmpty, kKeepsWaiting},
      {"two equal Host lines", false,
       request("GET", "/start/{token}", "HTTP/1.1",
               "Host: 127.0.0.1:{port}\r\nHost: 127.0.0.1:{port}\r\n"),
       "404 Not Found", Body::kEmpty, kKeepsWaiting},
      {"no Host line", false, request("GET", "/start/{token}", "HTTP/1.1", "Accept: */*\r\n"),
       "404 Not Found", Body::kEmpty, kKeepsWaiting},
      {"Host in mixed case with white space", false,
       request("GET", "/start/{token}", "HTTP/1.1",
               "User-Agent: x\r\nno colon here\r\n hOsT \t:  127.0.0.1:{port} \t\r\n"),
       "302 Found", Body::kRedirect, kKeepsWaiting},
      {"Host value in Unicode white space", false,
       request("GET", "/start/{token}", "HTTP/1.1", "Host:\u00a0127.0.0.1:{port}\u3000\r\n"),
       "302 Found", Body::kRedirect, kKeepsWaiting},
      // Malformed heads.
      {"HTTP/2", false, request("GET", "/start/{token}", "HTTP/2"), "400 Bad Request", Body::kEmpty,
       kKeepsWaiting},
      {"double space", false, request("GET ", "/start/{token}"), "400 Bad Request", Body::kEmpty,
       kKeepsWaiting},
      {"trailing space", false, request("GET", "/start/{token}", "HTTP/1.1 "), "400 Bad Request",
       Body::kEmpty, kKeepsWaiting},
      {"leading space", false, request(" GET", "/start/{token}"), "400 Bad Request", Body::kEmpty,
       kKeepsWaiting},
      {"no spaces", false, "GET\r\nHost: 127.0.0.1:{port}\r\n\r\n", "400 Bad Request", Body::kEmpty,
       kKeepsWaiting},
      {"four parts", false, request("GET", "/start/{token} x"), "400 Bad Request", Body::kEmpty,
       kKeepsWaiting},
      {"empty target", false, "GET  HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "400 Bad Request",
       Body::kEmpty, kKeepsWaiting},
      {"invalid UTF-8", false,
       request("GET", "/start/{token}", "HTTP/1.1", "Host: 127.0.0.1:{port}\r\nX: \xff\r\n"),
       "400 Bad Request", Body::kEmpty, kKeepsWaiting},
      {"8193 bytes without a blank line", false, "GET /" + std::string(8188, 'a'),
       "431 Request Header Fields Too Large", Body::kEmpty, kKeepsWaiting},
      {"peer closes early",
       false,
       "GET /start/{token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n",
       "",
       Body::kNoAnswer,
       kKeepsWaiting,
       {.close_after_send = true}},
      {"read time-out", false, "", "", Body::kNoAnswer, kKeepsWaiting},
      // Callback queries after the start, all answered with the success page.
      {"code", true, callback("code=abc&state=x"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::code("abc")},
      {"percent-encoded name", true, callback("co%64e=abc"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::code("abc")},
      {"escaped code characters", true, callback("code=a%2D.~_Z9"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::code("a-.~_Z9")},
      {"512-character code", true, callback("code=" + long_code), "200 OK", Body::kSuccessPage,
       OAuthOutcome::code(long_code)},
      {"513-character code", true, callback("code=" + long_code + "C"), "200 OK",
       Body::kSuccessPage, OAuthOutcome::refused()},
      {"empty code", true, callback("code="), "200 OK", Body::kSuccessPage,
       OAuthOutcome::refused()},
      {"+ in a code", true, callback("code=a+b"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::refused()},
      {"two equal codes", true, callback("code=abc&code=abc"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::refused()},
      {"code beside error", true, callback("error=access_denied&code=abc"), "200 OK",
       Body::kSuccessPage, OAuthOutcome::refused()},
      {"code beside error_code", true, callback("code=abc&error_code=x"), "200 OK",
       Body::kSuccessPage, OAuthOutcome::refused()},
      {"code beside access_token", true, callback("code=abc&access_token=t"), "200 OK",
       Body::kSuccessPage, OAuthOutcome::refused()},
      {"token after an error", true, callback("error=access_denied&id_token=t"), "200 OK",
       Body::kSuccessPage, OAuthOutcome::refused()},
      {"only unrelated pairs", true, callback("state=1&scope=x"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::refused()},
      {"no query", true, request("GET", "/auth/callback/{id}"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::refused()},
      {"error", true, callback("error=access_denied"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::provider_error("access_denied")},
      {"error with a capital", true, callback("error=Access_denied"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::provider_error("provider_error")},
      {"error with a space", true, callback("error=access+denied"), "200 OK", Body::kSuccessPage,
       OAuthOutcome::provider_error("provider_error")},
      {"error_code wins over error", true, callback("error_code=bad_oauth&error=access_denied"),
       "200 OK", Body::kSuccessPage, OAuthOutcome::provider_error("bad_oauth")},
      {"a bad error_code does not fall back", true, callback("error=access_denied&error_code=Bad"),
       "200 OK", Body::kSuccessPage, OAuthOutcome::provider_error("provider_error")},
      {"the last error counts", true, callback("error=first&error=second"), "200 OK",
       Body::kSuccessPage, OAuthOutcome::provider_error("second")},
      {"64-character error", true, callback("error=" + std::string(64, 'e')), "200 OK",
       Body::kSuccessPage, OAuthOutcome::provider_error(std::string(64, 'e'))},
      {"65-character error", true, callback("error=" + std::string(65, 'e')), "200 OK",
       Body::kSuccessPage, OAuthOutcome::provider_error("provider_error")},
      {"empty error", true, callback("error="), "200 OK", Body::kSuccessPage,
       OAuthOutcome::provider_error("provider_error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitUnderTest wait;
    // `value_or("?")` makes a failed connect show as an unparsable answer in `expect_answer`
    // instead of stopping the loop.
    if (c.start_first)
      expect_answer(exchange(wait.port(), expand(start_request(), wait.port())).value_or("?"),
                    "302 Found", Body::kRedirect);
    // The request is expanded here because the port is known only once this row's wait is bound.
    const std::optional<std::string> raw =
        exchange(wait.port(), expand(c.request, wait.port()), c.options);
    // `exchange` gives no value when it cannot connect; the row stops, and the destructor still
    // cancels the wait.
    ASSERT_TRUE(raw) << "could not connect";
    expect_answer(*raw, c.status, c.body);
    // A wait that already ended answers its own outcome, so cancelled after a cancel shows the row
    // left it running.
    if (c.outcome)
      EXPECT_EQ(wait.outcome(), c.outcome);
    else
      EXPECT_EQ(wait.cancel(), OAuthOutcome::cancelled());  // it was still waiting
  }
}

// The client connects and sends the start request before the wait starts, so the connection waits
// in the listener's backlog.
TEST(LoopbackServer, CancelledBeforeTheWaitAcceptsNothing) {
  // The connection sits in the backlog before the wait starts.
  auto bound = bind_loopback_listener();
  ASSERT_TRUE(bound.ok());
  const std::uint16_t port = local_port(bound->get()).value();
  support::UniqueFd client = testing::connect_loopback(port);
  ASSERT_TRUE(client.valid());
  testing::send_all(client.get(), expand(start_request(), port));
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // With the flag already true, the wait must end as cancelled without accepting, so the queued
  // start request is never answered.
  EXPECT_EQ(run_wait(std::move(*bound), Launcher{kAttemptId, kToken, kAuthorizeUrl}, flag,
                     quick_timing()),
            OAuthOutcome::cancelled());
  // The client sees the connection end with no bytes within 1 s.
  EXPECT_EQ(testing::receive_all(client.get(), 1s), "");
}

TEST(LoopbackServer, CancelDuringAnIdleWaitIsSeenOnTheNextPoll) {
  WaitTiming timing = quick_timing();
  timing.poll_period = 50ms;  // the program's period, so the latency below is the real one
  std::vector<double> latencies_ms;
  // Eight waits cancelled 100 ms plus 0, 7, up to 49 ms after they start, so the cancels fall at
  // different offsets across one 50 ms period.
  for (int i = 0; i < 8; ++i) {
    WaitUnderTest wait(timing);
    // Cancel at different points of the poll period.
    std::this_thread::sleep_for(100ms + i * 7ms);
    EXPECT_EQ(wait.cancel(), OAuthOutcome::cancelled());
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - wait.cancelled_at())
                               .count());
  }
  // Measured, not asserted: recorded in the test output.
  std::string text;
  // `substr(0, 5)` cuts the six decimals of `to_string`: 12.345678 is recorded as 12.34.
  for (double ms : latencies_ms)
    text += std::to_string(ms).substr(0, 5) + " ";
  // Recorded as a test property and printed, so the figures appear in the test report without
  // bounding the test.
  RecordProperty("cancel_latency_ms", text);
  std::cout << "cancel latency (ms): " << text << "\n";
}

// Quitting must not wait for the sign-in: the stop ends the wait while it
// polls and while a silent peer holds it in a read that would last far
// longer than the test waits (outcome() gives up after 10 s).
TEST(LoopbackServer, TheApplicationEndingEndsTheWaitAsCancelled) {
  // The stop must end the wait both between connections and while it is inside a read on a peer
  // that sends nothing.
  const struct {
    const char* name;
    bool silent_peer;
  } cases[] = {{"idle", false}, {"reading a silent peer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitTiming timing = quick_timing();
    // Both set to 600 s, so within `outcome()`'s 10 s only the stop can end the wait.
    timing.deadline_after = 600s;
    timing.max_read_timeout = 600s;
    WaitUnderTest wait(timing);
    support::UniqueFd peer;
    if (c.silent_peer) {
      peer = testing::connect_loopback(wait.port());
      ASSERT_TRUE(peer.valid());
      // Waiting for the first read to begin puts the stop inside that read. Without it, the stop
      // could land in the idle poll and repeat the first row.
      wait_until([&] { return wait.reads_begun() == 1; }, "the wait to read the silent peer");
    }
    EXPECT_EQ(wait.stop(), OAuthOutcome::cancelled());
    if (c.silent_peer) {  // dropped without an answer
      // The silent peer is dropped and sees the connection end with no bytes.
      EXPECT_EQ(testing::receive_all(peer.get(), 1s), "");
    }
  }
}

// A browser may open a second connection beside the start request and keep it idle for later
// use. A cancel while the wait reads it must end the attempt as cancelled, not when the read
// gives up (here never within the test's wait), and the provider's redirect arriving on it
// afterwards must not turn into a code.
TEST(LoopbackServer, ACancelIsSeenWhileTheWaitReadsAnIdleConnection) {
  // In both rows the wait must answer cancelled; in the second, a valid callback sent after the
  // cancel on the idle connection must not become a code.
  const struct {
    const char* name;
    bool callback_after_cancel;
  } cases[] = {{"nothing more arrives", false},
               {"the callback comes on that connection after the cancel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitTiming timing = quick_timing();
    // Both set to 600 s, so the idle read cannot end on its own within the test and only the
    // cancel can end the wait.
    timing.deadline_after = 600s;
    timing.max_read_timeout = 600s;
    WaitUnderTest wait(timing);
    expect_answer(exchange(wait.port(), expand(start_request(), wait.port())).value_or("?"),
                  "302 Found", Body::kRedirect);
    // Counted after the start exchange, so the wait below is for a read begun on the new idle
    // connection, not the start request's own.
    const int reads_before = wait.reads_begun();
    support::UniqueFd idle = testing::connect_loopback(wait.port());
    ASSERT_TRUE(idle.valid());
    wait_until([&] { return wait.reads_begun() > reads_before; },
               "the wait to read the idle connection");

    // `cancel_only` returns at once, so the callback below is sent after the flag is set but
    // possibly before the wait has ended.
    wait.cancel_only();
    if (c.callback_after_cancel)
      testing::send_all(idle.get(), expand(callback("code=abc"), wait.port()));
    // Cancelled even when the callback arrived, so a request on a connection read after the cancel
    // yields no code.
    EXPECT_EQ(wait.outcome(), OAuthOutcome::cancelled());
    // Measured, not asserted: the bound above is outcome()'s own.
    const double latency_ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - wait.cancelled_at())
                                  .count();
    // The browser finds the connection closed, as it would find the port.
    EXPECT_EQ(testing::receive_all(idle.get(), 1s), "");
    RecordProperty(std::string("cancel_latency_ms ") + c.name, std::to_string(latency_ms));
    std::cout << "cancel latency with an idle connection (ms), " << c.name << ": " << latency_ms
              << "\n";
  }
}

// Nothing connects and the deadline is 100 ms, so the wait must end timed out well within
// `outcome()`'s 10 s.
TEST(LoopbackServer, NothingArrivingEndsTimedOut) {
  WaitTiming timing = quick_timing();
  timing.deadline_after = 100ms;
  WaitUnderTest wait(timing);
  EXPECT_EQ(wait.outcome(), OAuthOutcome::timed_out());
}

TEST(LoopbackServer, ATricklingPeerCannotHoldTheWaitPastItsDeadline) {
  WaitTiming timing = quick_timing();
  timing.deadline_after = 300ms;
  timing.max_read_timeout = 5s;  // each read alone would outlast the deadline
  WaitUnderTest wait(timing);
  support::UniqueFd client = testing::connect_loopback(wait.port());
  ASSERT_TRUE(client.valid());
  // One byte every 20 ms, for up to 20 s, until the server closes the connection.
  std::atomic<bool> cut_off = false;
  std::thread trickle([&] {
    for (int i = 0; i < 1000; ++i) {
      // `MSG_NOSIGNAL` makes a send on the closed connection return an error instead of raising
      // SIGPIPE in the test process.
      if (::send(client.get(), "x", 1, MSG_NOSIGNAL) != 1) {
        cut_off = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // The peer keeps sending but never completes a head, and the wait still ends at its 300 ms
  // deadline.
  EXPECT_EQ(wait.outcome(), OAuthOutcome::timed_out());
  trickle.join();
  // Shows the server closed the connection itself; had the trickle run all 1000 sends, `cut_off`
  // would stay false.
  EXPECT_TRUE(cut_off);
}

// The read end of a pipe is a descriptor that is not a listening socket, and the wait given it
// must end refused.
TEST(LoopbackServer, AListenerThatCannotBePreparedGivesRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  support::UniqueFd read_end(fds[0]);
  support::UniqueFd write_end(fds[1]);
  std::atomic<bool> cancel = false;
  EXPECT_EQ(wait_for_callback(read_end.get(), Launcher{kAttemptId, kToken, kAuthorizeUrl}, cancel,
                              WaitClock::now() + 10s, quick_timing()),
            OAuthOutcome::refused());
}

TEST(LoopbackServer, ServesOnlyLoopbackPeers) {
  const auto v4 = [](const char* address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
  };
  const auto v6 = [](const char* address) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    return a;
  };
  const struct {
    const char* address;
    bool loopback;
  } v4_cases[] = {{"127.0.0.1", true},  {"127.0.0.2", true},        {"127.255.255.254", true},
                  {"128.0.0.1", false}, {"126.255.255.255", false}, {"10.0.0.1", false},
                  {"0.0.0.0", false}};
  for (const auto& c : v4_cases) {
    const sockaddr_in a = v4(c.address);
    EXPECT_EQ(is_loopback_peer(&a, sizeof a), c.loopback) << c.address;
  }
  const struct {
    const char* address;
    bool loopback;
  } v6_cases[] = {{"::1", true}, {"::2", false}, {"::ffff:127.0.0.1", false}, {"fe80::1", false}};
  for (const auto& c : v6_cases) {
    const sockaddr_in6 a = v6(c.address);
    EXPECT_EQ(is_loopback_peer(&a, sizeof a), c.loopback) << c.address;
  }
  // A length one byte short of `sockaddr_in` must be refused even though the address itself is
  // loopback.
  const sockaddr_in truncated = v4("127.0.0.1");
  EXPECT_FALSE(is_loopback_peer(&truncated, sizeof truncated - 1));
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(is_loopback_peer(&unix_family, sizeof unix_family));
}

}  // namespace
}  // namespace vendelorbix::desktop_oauth
