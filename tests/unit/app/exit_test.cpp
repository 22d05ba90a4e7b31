// An exit request ends the event loop and run() returns its code whatever is
// in flight: work that would wait long on its own (a sign-in nobody
// completes, a save dialog nobody answers) is told to stop instead of being
// waited for.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "desktop_oauth/desktop_oauth.h"
#include "shell/app_config.h"
#include "support/json/json_writer.h"
#include "testing/host_fixture.h"
#include "testing/wait.h"

namespace vendelorbix {
namespace {

using namespace std::chrono_literals;

std::string authorize_url_for(const std::string& redirect_to) {
  std::string encoded;
  for (char c : redirect_to)
    encoded += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
  return shell::backend_origin() + "/auth/v1/authorize?provider=google&redirect_to=" + encoded +
         "&code_challenge=" + std::string(43, 'c') + "&code_challenge_method=s256";
}

// Starts a sign-in whose browser never comes back, with the program's own
// 600 s deadline, and returns once its wait is running.
void start_sign_in_nobody_completes(testing::HostApp& host) {
  auto waiting = std::make_shared<std::promise<void>>();
  auto started = waiting->get_future();
  desktop_oauth::SignInPlatform platform;
  platform.open_browser = [](const desktop_oauth::AttemptWait&) { return true; };
  platform.wait = [waiting](support::UniqueFd listener, desktop_oauth::Launcher launcher,
                            desktop_oauth::CancelFlag cancel,
                            const desktop_oauth::WaitTiming& timing, std::stop_token stop) {
    waiting->set_value();
    return desktop_oauth::run_wait(std::move(listener), std::move(launcher), std::move(cancel),
                                   timing, std::move(stop));
  };
  host.app().state<desktop_oauth::DesktopOAuth>()->set_platform_for_testing(platform);
  const auto begun = host.backend().invoke("main", "desktop_oauth_begin", "{}");
  ASSERT_TRUE(begun.ok) << begun.json;
  std::smatch m;
  const std::regex shape(R"re(\{"attemptId":"([0-9a-f]{32})","redirectTo":"([^"]+)"\})re");
  ASSERT_TRUE(std::regex_match(begun.json, m, shape)) << begun.json;
  const std::string attempt_id = m[1];
  const std::string redirect_to = m[2];
  support::json::Writer w;
  w.begin_object().key("attemptId").string(attempt_id);
  w.key("authorizeUrl").string(authorize_url_for(redirect_to));
  w.end_object();
  (void)host.backend().invoke_async("main", "desktop_oauth_open_and_wait", w.take());
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
}

// Opens a save dialog that nobody answers.
void start_save_nobody_answers(testing::HostApp& host) {
  (void)host.backend().invoke_async("main", "save_capture_export",
                                    R"({"fileName":"a.md","contents":"x"})");
  ASSERT_TRUE(testing::wait_until([&] { return !host.backend().dialogs_shown().empty(); },
                                  "the save dialog"));
  ASSERT_EQ(host.backend().dialogs_shown().size(), 1u);
}

TEST(Exit, EndsTheLoopWithItsCodeWhateverIsInFlight) {
  const struct {
    const char* name;
    std::function<void(testing::HostApp&)> start;
  } cases[] = {
      {"a sign-in nobody completes", start_sign_in_nobody_completes},
      {"a save dialog nobody answers", start_save_nobody_answers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostApp host;
    c.start(host);
    host.app().exit(3);
    // Bounded: the regression this test is for is a loop that never ends.
    const std::optional<int> code = host.join_for(20s);
    if (!code)
      testing::fail_stuck(std::string("the loop still ran 20 s after exit with ") + c.name);
    EXPECT_EQ(*code, 3);
  }
}

}  // namespace
}  // namespace vendelorbix
