// Browser sign-in attempts through the real host on the headless backend: the three commands
// reach DesktopOAuth through the dispatcher and the gate, a recording browser stands in for
// the system one, and the test plays the browser against the real loopback listener.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_oauth/desktop_oauth.h"
#include "loopback_client.h"
#include "shell/app_config.h"
#include "support/json/json_writer.h"
#include "testing/host_fixture.h"

namespace vendelorbix::desktop_oauth {
namespace {

using namespace std::chrono_literals;
using framework::headless::Answer;

// Stands in for the system browser: records every launch URL it is given.
class RecordingBrowser {
 public:
  // kOpens makes the opener answer true, kRefuses makes it answer false, and kThrows makes it
  // throw; in each case the URL has already been recorded.
  enum class Behaviour { kOpens, kRefuses, kThrows };

  // The lambda captures this, so the RecordingBrowser must outlive the platform handed to
  // DesktopOAuth. It records the URL and wakes launched() before looking at the behaviour, so a
  // refusing or throwing browser still counts as a launch.
  Opener opener() {
    return [this](const AttemptWait& wait) {
      std::lock_guard lock(mutex_);
      launched_.push_back(wait.launch_url.text());
      changed_.notify_all();
      if (behaviour_ == Behaviour::kThrows)
        throw std::runtime_error("browser crashed");
      return behaviour_ == Behaviour::kOpens;
    };
  }
  // Takes the lock because the opener reads the behaviour on the thread that runs the wait.
  void set(Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    behaviour_ = behaviour;
  }
  // The n-th launch URL (1-based), once it has been opened.
  std::string launched(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Bounded to 10 s, so a launch that never comes yields an empty string instead of blocking the
    // test.
    changed_.wait_for(lock, 10s, [&] { return launched_.size() >= n; });
    return launched_.size() >= n ? launched_[n - 1] : std::string();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return launched_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> launched_;
  Behaviour behaviour_ = Behaviour::kOpens;
};

// What begin() parses from the begin answer; when that answer has the wrong shape, every field
// stays empty and the port stays 0.
struct Begun {
  std::string attempt_id;
  std::string redirect_to;
  std::uint16_t port = 0;
};

std::string authorize_url_for(const std::string& redirect_to,
                              const std::string& origin = shell::backend_origin()) {
  std::string encoded;
  for (char c : redirect_to) {
    if (c == ':')
      encoded += "%3A";
    else if (c == '/')
      encoded += "%2F";
    else
      encoded += c;
  }
  return origin + "/auth/v1/authorize?provider=google&redirect_to=" + encoded +
         "&code_challenge=" + std::string(43, 'c') + "&code_challenge_method=s256";
}

std::uint16_t port_of(const std::string& url) {
  const std::size_t colon = url.find(':', 7);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// The real host with a recording browser and quick wait timings.
class SignIn {
 public:
  // Installs the recording browser and timings before any command runs. The default waiter is
  // run_wait; a test can pass its own.
  explicit SignIn(WaitTiming timing = quick_timing(), Waiter wait = run_wait) {
    oauth_ = host_.app().state<DesktopOAuth>();
    oauth_->set_platform_for_testing(SignInPlatform{browser_.opener(), timing, std::move(wait)});
  }
  // issued_ holds every id that begin() parsed, so attempts that already ended or were superseded
  // are finished here too.
  ~SignIn() {
    // A wait still running would hold the blocking pool when the host stops.
    for (const std::string& id : issued_)
      oauth_->finish(id);
  }

  // The 30 s deadline outlasts the 15 s that get() allows, so only a test that shortens it sees
  // timed_out. The 5 ms poll period and the 1 s read cap are short values meant for tests.
  static WaitTiming quick_timing() {
    WaitTiming t;
    t.deadline_after = 30s;
    t.poll_period = 5ms;
    t.max_read_timeout = 1s;
    return t;
  }

  vendelorbix::testing::HostApp& host() { return host_; }
  RecordingBrowser& browser() { return browser_; }
  DesktopOAuth& oauth() { return *oauth_; }

  // The regex requires a 32-digit lower-case id and a loopback redirect whose last path segment
  // repeats that id (m[1] == m[4]). m[2] is the whole redirect and m[3] its port.
  Begun begin() {
    const Answer answer = host_.backend().invoke("main", "desktop_oauth_begin", "{}");
    EXPECT_TRUE(answer.ok) << answer.json;
    static const std::regex shape(
        R"re(\{"attemptId":"([0-9a-f]{32})","redirectTo":)re"
        R"re("(http://127\.0\.0\.1:([0-9]+)/auth/callback/([0-9a-f]{32}))"\})re");
    std::smatch m;
    if (!std::regex_match(answer.json, m, shape) || m[1] != m[4]) {
      ADD_FAILURE() << "unexpected OAuthBegin: " << answer.json;
      return {};
    }
    // Only well-formed ids are kept, so the destructor finishes exactly the attempts that were
    // begun.
    issued_.push_back(m[1]);
    return {m[1], m[2], static_cast<std::uint16_t>(std::stoi(m[3]))};
  }

  // Asynchronous because the command answers only when the wait ends. The JSON writer escapes both
  // strings.
  std::future<Answer> open_and_wait(const std::string& attempt_id, const std::string& url) {
    support::json::Writer w;
    w.begin_object().key("attemptId").string(attempt_id).key("authorizeUrl").string(url);
    w.end_object();
    return host_.backend().invoke_async("main", "desktop_oauth_open_and_wait", w.take());
  }

  // quote() keeps ids such as "" or " ..." valid inside the JSON, so the command itself judges
  // them.
  Answer cancel(const std::string& attempt_id) {
    return host_.backend().invoke("main", "desktop_oauth_cancel",
                                  "{\"attemptId\":" + support::json::quote(attempt_id) + "}");
  }

  // Plays the browser on the n-th launch: the start page, then optionally a request that
  // follows it. Answers the raw answer to the start.
  std::string visit_start(std::size_t launch) {
    // Blocks until the n-th launch exists. The path is everything from the first '/' after the
    // scheme, e.g. "/start/<token>". A failed connection becomes "".
    const std::string url = browser_.launched(launch);
    const std::uint16_t port = port_of(url);
    const std::string path = url.substr(url.find('/', 7));
    return testing::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(port) + "\r\n\r\n")
        .value_or("");
  }
  // Takes the path from the redirect and appends the query; the listener's answer is ignored.
  void visit_callback(const Begun& begun, const std::string& query) {
    const std::string path = begun.redirect_to.substr(begun.redirect_to.find('/', 7));
    testing::exchange(begun.port, "GET " + path + "?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(begun.port) + "\r\n\r\n");
  }

  // Hides "main" as the person closing it would.
  void hide_main() {
    // Closing the window hides it rather than destroying it, and the assertion checks that it is
    // no longer visible.
    host_.backend().request_close("main");
    ASSERT_FALSE(host_.backend().window_state("main").visible);
  }
  // sync() lets pending backend work land before the state is read. "Presented" means the window
  // is both visible and focused.
  bool main_presented() {
    host_.backend().sync();
    const auto state = host_.backend().window_state("main");
    return state.visible && state.focused;
  }

 private:
  // host_ is declared first, so it already exists when the constructor body reads it, and it is
  // still alive while the destructor body finishes attempts.
  vendelorbix::testing::HostApp host_;
  RecordingBrowser browser_;
  std::shared_ptr<DesktopOAuth> oauth_;
  std::vector<std::string> issued_;
};

// The 15 s bound turns a command that never answers into a failed comparison instead of a hang;
// "<no answer>" matches no expected JSON.
Answer get(std::future<Answer>& answer) {
  if (answer.wait_for(15s) != std::future_status::ready)
    return {false, "<no answer>"};
  return answer.get();
}

// Errors answer ok=false with a quoted error code as the JSON.
const Answer kAttemptUnavailable{false, "\"oauth_attempt_unavailable\""};
const Answer kUrlRefused{false, "\"oauth_authorize_url_refused\""};
const Answer kBrowserUnavailable{false, "\"oauth_browser_unavailable\""};
// A cancelled wait is an outcome, not an error, so ok is true. kNull is what cancel answers, even
// for ids that match nothing.
const Answer kCancelled{true, R"({"status":"cancelled"})"};
const Answer kNull{true, "null"};

// Both fields are compared. The JSON is printed when ok differs, because that alone would not show
// why.
void expect_answer(const Answer& actual, const Answer& expected) {
  EXPECT_EQ(actual.ok, expected.ok) << actual.json;
  EXPECT_EQ(actual.json, expected.json);
}

// Asks about the attempt's own listener, not about whoever holds the port.
bool listening(std::uint16_t port) {
  return testing::this_process_listens_on(port);
}

// Main is hidden first, so main_presented() at the end shows that the code outcome brought it
// back.
TEST(SignInAttempts, TheBrowserComesBackWithACode) {
  SignIn s;
  s.hide_main();
  const Begun begun = s.begin();
  // Written with capitals and the default port: the browser gets the normalised URL.
  std::string host_upper = shell::backend_origin().substr(8);
  for (char& c : host_upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto answer = s.open_and_wait(
      begun.attempt_id, authorize_url_for(begun.redirect_to, "https://" + host_upper + ":443"));

  // The browser receives the loopback start page, not the authorize URL itself.
  const std::string launch = s.browser().launched(1);
  EXPECT_EQ(port_of(launch), begun.port);  // the redirect names the listener's real port
  EXPECT_TRUE(
      std::regex_match(launch, std::regex(R"(http://127\.0\.0\.1:[0-9]+/start/[0-9a-f]{64})")))
      << launch;
  // The start page redirects to the authorize URL written with the default origin, i.e. with the
  // host lowered and ":443" dropped. headers.at(0) requires Location to be the first header.
  const auto start = testing::parse_response(s.visit_start(1));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, "302 Found");
  EXPECT_EQ(start->headers.at(0), "Location: " + authorize_url_for(begun.redirect_to));

  s.visit_callback(begun, "code=abc");
  expect_answer(get(answer), {true, R"({"status":"code","code":"abc"})"});
  EXPECT_TRUE(s.main_presented());

  // The attempt is over: its id is not accepted again and its port is closed.
  auto again = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
  expect_answer(get(again), kAttemptUnavailable);
  EXPECT_FALSE(listening(begun.port));
}

TEST(SignInAttempts, OnlyOutcomesThePersonCameBackFromPresentTheWindow) {
  // Each case names an action, the expected answer and whether main is presented. deadline and
  // wait_throws have defaults. In the "interrupted" case the callback comes without the start page
  // ever being visited.
  const struct {
    const char* name;
    void (*act)(SignIn&, const Begun&);
    Answer answer;
    bool presented;
    std::chrono::milliseconds deadline = 30s;
    bool wait_throws = false;
  } cases[] = {
      {"code",
       [](SignIn& s, const Begun& b) {
         // The start page is visited before the callback, as a real browser would.
         s.visit_start(1);
         s.visit_callback(b, "code=abc");
       },
       {true, R"({"status":"code","code":"abc"})"},
       true},
      {"provider_error",
       [](SignIn& s, const Begun& b) {
         s.visit_start(1);
         s.visit_callback(b, "error=access_denied");
       },
       {true, R"({"status":"provider_error","errorCode":"access_denied"})"},
       true},
      {"refused",
       [](SignIn& s, const Begun& b) {
         s.visit_start(1);
         s.visit_callback(b, "access_token=t");
       },
       {true, R"({"status":"refused"})"},
       true},
      {"interrupted",
       [](SignIn& s, const Begun& b) { s.visit_callback(b, "code=abc"); },
       {true, R"({"status":"interrupted"})"},
       true},
      {"cancelled",
       [](SignIn& s, const Begun& b) {
         // Waiting for the launch makes the cancel land in the running wait, not before
         // open_and_wait has taken the attempt.
         s.browser().launched(1);
         expect_answer(s.cancel(b.attempt_id), kNull);
       },
       kCancelled, false},
      {"timed_out",
       [](SignIn&, const Begun&) {},
       {true, R"({"status":"timed_out"})"},
       false,
       200ms},
      {"wait failed",
       [](SignIn&, const Begun&) {},
       {false, "\"oauth_wait_failed\""},
       false,
       30s,
       true},
  };
  // SCOPED_TRACE tags every failure with the case's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitTiming timing = SignIn::quick_timing();
    timing.deadline_after = c.deadline;
    // The "wait failed" case swaps in a waiter that throws, which must surface as the
    // oauth_wait_failed error.
    Waiter wait = run_wait;
    if (c.wait_throws)
      wait = [](support::UniqueFd, Launcher, CancelFlag, const WaitTiming&,
                std::stop_token) -> OAuthOutcome { throw std::runtime_error("wait broke"); };
    // A fresh host per case, so no attempt or window state carries over.
    SignIn s(timing, wait);
    s.hide_main();
    const Begun begun = s.begin();
    auto answer = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
    // The action runs after the command has been dispatched; the browser steps wait on launched()
    // for the launch itself.
    c.act(s, begun);
    expect_answer(get(answer), c.answer);
    EXPECT_EQ(s.main_presented(), c.presented);
    // Whatever the ending, the attempt is gone.
    auto again = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
    expect_answer(get(again), kAttemptUnavailable);
  }
}

TEST(SignInAttempts, ANewBeginSupersedesTheEarlierAttempt) {
  SignIn s;
  // Before any wait: the first listener closes and the first id is refused.
  const Begun first = s.begin();
  // A second begin with no wait running closes the first listener at once.
  const Begun second = s.begin();
  EXPECT_NE(first.attempt_id, second.attempt_id);
  EXPECT_FALSE(listening(first.port));
  auto refused = s.open_and_wait(first.attempt_id, authorize_url_for(first.redirect_to));
  expect_answer(get(refused), kAttemptUnavailable);

  // During a wait: the running wait answers cancelled and presents nothing.
  s.hide_main();
  auto waiting = s.open_and_wait(second.attempt_id, authorize_url_for(second.redirect_to));
  // The third begin must come while the second attempt is waiting, so the test first waits for the
  // launch.
  s.browser().launched(1);
  const Begun third = s.begin();
  expect_answer(get(waiting), kCancelled);
  EXPECT_FALSE(s.main_presented());
  // The superseding attempt's own listener is up.
  EXPECT_TRUE(listening(third.port));
}

TEST(SignInAttempts, CancelWithAnotherOrMalformedIdLeavesThePendingAttempt) {
  SignIn s;
  const Begun begun = s.begin();
  std::string upper = begun.attempt_id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A well-formed id of another attempt, then upper-case, 31 digits, 33 digits, a leading space,
  // empty and free text. Each gets the same null answer as a real cancel.
  const std::vector<std::string> ids = {"ffffffffffffffffffffffffffffffff",
                                        upper,
                                        begun.attempt_id.substr(0, 31),
                                        begun.attempt_id + "0",
                                        " " + begun.attempt_id,
                                        "",
                                        "not an id"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    expect_answer(s.cancel(id), kNull);
  }
  // None of those cancels touched the pending attempt's listener.
  EXPECT_TRUE(listening(begun.port));
  // Still pending: it opens the browser, and its own id cancels the wait.
  auto answer = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
  s.browser().launched(1);
  expect_answer(s.cancel(begun.attempt_id), kNull);
  expect_answer(get(answer), kCancelled);
}

TEST(SignInAttempts, MalformedIdsAreRefusedBeforeTheAttemptIsTouched) {
  SignIn s;
  const Begun begun = s.begin();
  std::string upper = begun.attempt_id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case, 31 digits, 33 digits, and a non-hex first digit.
  const std::vector<std::string> ids = {upper, begun.attempt_id.substr(0, 31),
                                        begun.attempt_id + "a", "g" + begun.attempt_id.substr(1)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // A refused URL would end the attempt if the id got as far as the policy.
    auto answer = s.open_and_wait(id, "https://elsewhere.example/");
    expect_answer(get(answer), kAttemptUnavailable);
  }
  // No malformed id reached the browser.
  EXPECT_EQ(s.browser().count(), 0u);
  auto answer = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
  // The attempt survived: its launch carries its own port.
  EXPECT_EQ(port_of(s.browser().launched(1)), begun.port);
  expect_answer(s.cancel(begun.attempt_id), kNull);
  expect_answer(get(answer), kCancelled);
}

TEST(SignInAttempts, ARefusedUrlEndsTheAttempt) {
  SignIn s;
  const Begun begun = s.begin();
  // The product's web origin is not among the accepted authorize origins, so the URL is refused.
  auto refused = s.open_and_wait(begun.attempt_id,
                                 authorize_url_for(begun.redirect_to, shell::product_web_origin()));
  expect_answer(get(refused), kUrlRefused);
  EXPECT_FALSE(listening(begun.port));
  auto again = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
  expect_answer(get(again), kAttemptUnavailable);
  // The refusal comes before any launch.
  EXPECT_EQ(s.browser().count(), 0u);
}

TEST(SignInAttempts, ASecondOpenAndWaitWhileTheFirstWaits) {
  {
    SCOPED_TRACE("acceptable URL: refused, and the first wait goes on");
    SignIn s;
    const Begun begun = s.begin();
    auto first = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
    s.browser().launched(1);
    // The attempt is already taken by the first wait, so the second call is unavailable and the
    // first wait is left alone.
    auto second = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
    expect_answer(get(second), kAttemptUnavailable);
    s.visit_start(1);
    s.visit_callback(begun, "code=abc");
    expect_answer(get(first), {true, R"({"status":"code","code":"abc"})"});
    // The refused second call never launched the browser.
    EXPECT_EQ(s.browser().count(), 1u);
  }
  {
    SCOPED_TRACE("refused URL: the attempt ends and the first wait is cancelled");
    SignIn s;
    const Begun begun = s.begin();
    auto first = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
    s.browser().launched(1);
    // Appending "#" makes the URL unacceptable; unlike the case above, this ends the attempt under
    // the running wait.
    auto second = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to) + "#");
    expect_answer(get(second), kUrlRefused);
    expect_answer(get(first), kCancelled);
  }
}

TEST(SignInAttempts, ABrowserThatCannotOpenEndsTheAttempt) {
  for (const auto behaviour :
       {RecordingBrowser::Behaviour::kRefuses, RecordingBrowser::Behaviour::kThrows}) {
    SCOPED_TRACE(behaviour == RecordingBrowser::Behaviour::kRefuses ? "refuses" : "throws");
    SignIn s;
    s.hide_main();
    // Set before the command, because the browser is called during open_and_wait.
    s.browser().set(behaviour);
    const Begun begun = s.begin();
    auto answer = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
    expect_answer(get(answer), kBrowserUnavailable);
    EXPECT_FALSE(s.main_presented());
    EXPECT_FALSE(listening(begun.port));
    // Restored, so the answer that follows cannot come from a browser that still fails.
    s.browser().set(RecordingBrowser::Behaviour::kOpens);
    auto again = s.open_and_wait(begun.attempt_id, authorize_url_for(begun.redirect_to));
    expect_answer(get(again), kAttemptUnavailable);
    // The state is not poisoned: the browser was called without the lock.
    s.begin();
  }
}

// The state object without the host, for faults the commands cannot provoke.

TEST(DesktopOAuthState, APoisonedStateRefusesAndChangesNothing) {
  // Used directly, without a host or a platform.
  DesktopOAuth oauth;
  const auto begun = oauth.begin();
  ASSERT_TRUE(begun.ok());
  const std::uint16_t port = port_of(begun->redirect_to);
  // A throw while the lock is held leaves the state poisoned; every call that follows should
  // refuse.
  EXPECT_THROW(oauth.run_locked_for_testing([] { throw std::runtime_error("broke under lock"); }),
               std::runtime_error);

  const auto again = oauth.begin();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error_text(), "oauth_state_unavailable");
  const auto taken = oauth.take_for_wait(begun->attempt_id, authorize_url_for(begun->redirect_to),
                                         AuthorizeOrigins{shell::backend_origin()});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error_text(), "oauth_state_unavailable");
  oauth.finish(begun->attempt_id);
  EXPECT_TRUE(listening(port));  // finish did nothing: the attempt still holds its listener
}

TEST(DesktopOAuthState, BeginWithoutAListenerLeavesTheEarlierAttempt) {
  DesktopOAuth oauth;
  const auto begun = oauth.begin();
  ASSERT_TRUE(begun.ok());

  // No descriptor left for a new socket.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup(0) returns the lowest free descriptor number; this needs descriptor 0 to be open. With a
  // soft limit equal to that number, no new descriptor can be made. For example, if 0–9 are open,
  // dup gives 10, and with a limit of 10 the socket cannot be created.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto failed = oauth.begin();
  // The limit is restored before any ASSERT, since a failing ASSERT returns early and would leave
  // the process without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "oauth_listener_unavailable");
  const auto taken = oauth.take_for_wait(begun->attempt_id, authorize_url_for(begun->redirect_to),
                                         AuthorizeOrigins{shell::backend_origin()});
  // The earlier attempt stays pending and can still be taken, with its port unchanged.
  ASSERT_TRUE(taken.ok()) << taken.error_text();
  EXPECT_EQ(port_of(taken->launch_url.text()), port_of(begun->redirect_to));
}

TEST(DesktopOAuthState, TheListenerIsHandedOutOnce) {
  DesktopOAuth oauth;
  const auto begun = oauth.begin();
  ASSERT_TRUE(begun.ok());
  const AuthorizeOrigins origins{shell::backend_origin()};
  const std::string url = authorize_url_for(begun->redirect_to);
  auto first = oauth.take_for_wait(begun->attempt_id, url, origins);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->authorize_url, url);
  EXPECT_EQ(first->attempt_id, begun->attempt_id);
  // Two groups of 32 hex digits, each with a '4' version digit and an 8/9/a/b variant digit, i.e.
  // two version-4 UUIDs without hyphens, 64 digits in all.
  EXPECT_TRUE(std::regex_match(first->start_token,
                               std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"
                                          "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << first->start_token;
  // A second take of the same attempt is refused: the listener has already been handed out.
  auto second = oauth.take_for_wait(begun->attempt_id, url, origins);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error_text(), "oauth_attempt_unavailable");
  // The hand-out keeps the attempt pending; finishing it sets the shared flag.
  EXPECT_FALSE(first->cancel_flag->load());
  oauth.finish(begun->attempt_id);
  EXPECT_TRUE(first->cancel_flag->load());
}

}  // namespace
}  // namespace vendelorbix::desktop_oauth
