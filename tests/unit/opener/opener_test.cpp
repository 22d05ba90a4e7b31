/*
 * Tests that the opener plugin's `open_url` command passes only allowed URLs to the system
 * handler. `RecordingOpener` takes the handler's place through the `edit_backend` hook, and it
 * records each URL that reaches it. Each test builds a `HostApp` and calls the command through the
 * headless backend. It then compares the JSON answer and the recorded URLs with what is expected.
 * The file also checks the `with` argument, a failing handler, a host without a handler, a missing
 * `url` key, and that the click script is injected once.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/opener.h"
#include "shell/app_config.h"
#include "support/json/json_writer.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

using testing::HostApp;

// Stands in for the system's URL handler and remembers what reached it.
class RecordingOpener : public framework::UrlOpener {
 public:
  // The URL is recorded before the outcome is chosen, so a URL that makes the handler fail still
  // appears in `opened()`. While `failure_` is empty every call succeeds.
  support::Result<void> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (!failure_.empty())
      return support::err(failure_);
    return support::ok();
  }
  // Returns a copy made under the lock, so the test compares a snapshot rather than the live list.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Once this is set to non-empty text, every later `open` records the URL and then returns that
  // text as its error.
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::string failure_;
};

// The lambda holds the same `shared_ptr`, so the backend installs the opener the test keeps and
// inspects afterwards.
HostApp::Options with_opener(std::shared_ptr<RecordingOpener> opener) {
  HostApp::Options options;
  options.edit_backend = [opener](framework::headless::HeadlessBackend& backend) {
    backend.set_url_opener(opener);
  };
  return options;
}

// The URL goes through `json::quote`, so quotes or spaces in a case URL stay inside the JSON
// string value.
framework::headless::Answer open_url(HostApp& host, const std::string& url) {
  return host.backend().invoke("main", "plugin:opener|open_url",
                               "{\"url\":" + support::json::quote(url) + "}");
}

// An allowed URL must answer ok with `null` and a refused one must answer an error naming it. The
// final list must equal the allowed URLs in case order, which proves no refused URL reached the
// handler.
TEST(OpenUrl, OnlyAllowedUrlsReachTheSystemHandler) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::string web = shell::product_web_origin();
  // The near misses show whole-string matching with no prefix, case folding or trimming. For
  // example, `privacy-microphone2` and a leading space are both refused.
  const std::vector<Case> cases = {
      {web + "/pricing", true},
      {web + "/", true},
      {web + "/legal/privacy?x=1#top", true},
      {"https://" + shell::product_bare_domain() + "/help?topic=mic#top", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", true},
      {"x-apple.systempreferences:", true},
      {"ms-settings:privacy-microphone", true},
      {"ms-settings:privacy-webcam", false},
      {"ms-settings:privacy-microphone2", false},
      {web, false},                                    // the pattern needs the "/" after the host
      {"https://WWW.vendelorbix.com/pricing", false},  // compared as written, case counts
      {"HTTPS://www.vendelorbix.com/", false},
      {"http://www.vendelorbix.com/pricing", false},
      {"https://backend.vendelorbix.com/", false},
      {"https://evil.example/?" + web + "/", false},
      {"mailto:help@vendelorbix.com", false},
      {"tel:+15550100", false},
      {"file:///etc/passwd", false},
      {" " + web + "/pricing", false},
  };
  auto opener = std::make_shared<RecordingOpener>();
  HostApp host(with_opener(opener));
  std::vector<std::string> expected_opened;
  // One host serves every case, so the recorded list gathers the whole run in order.
  for (const auto& c : cases) {
    const auto answer = open_url(host, c.url);
    if (c.allowed) {
      EXPECT_TRUE(answer.ok) << c.url << ": " << answer.json;
      EXPECT_EQ(answer.json, "null");
      expected_opened.push_back(c.url);
    } else {
      EXPECT_FALSE(answer.ok) << c.url;
      EXPECT_EQ(answer.json, support::json::quote("Not allowed to open url " + c.url));
    }
  }
  EXPECT_EQ(opener->opened(), expected_opened);
}

// Any string in `with` is refused, the empty string included, while `null` counts as absent. Only
// the `null` case reaches the opener, so exactly one URL is recorded.
TEST(OpenUrl, NamingAnApplicationMatchesNoEntry) {
  auto opener = std::make_shared<RecordingOpener>();
  HostApp host(with_opener(opener));
  const std::string url = "https://www.vendelorbix.com/pricing";
  const struct {
    std::string with;
    bool allowed;
  } cases[] = {{"\"firefox\"", false}, {"\"\"", false}, {"null", true}};
  for (const auto& c : cases) {
    const auto answer = host.backend().invoke(
        "main", "plugin:opener|open_url",
        "{\"url\":" + support::json::quote(url) + ",\"with\":" + c.with + "}");
    EXPECT_EQ(answer.ok, c.allowed) << c.with;
    if (!c.allowed) {
      EXPECT_EQ(answer.json, support::json::quote("Not allowed to open url " + url));
    }
  }
  EXPECT_EQ(opener->opened(), std::vector<std::string>{url});
}

// A handler error comes back prefixed with "failed to open url: ". Without any handler the answer
// is the unsupported-platform text. A missing `url` key is rejected while the arguments are
// parsed.
TEST(OpenUrl, HandlerFailureAndMissingHandlerAreAnswered) {
  auto opener = std::make_shared<RecordingOpener>();
  opener->fail_with("no application handles the scheme");
  HostApp host(with_opener(opener));
  EXPECT_EQ(open_url(host, "https://www.vendelorbix.com/a").json,
            support::json::quote("failed to open url: no application handles the scheme"));

  HostApp bare;  // the headless backend has no system handler of its own
  EXPECT_EQ(open_url(bare, "https://www.vendelorbix.com/a").json,
            support::json::quote("opening urls is not supported on this platform"));
  EXPECT_EQ(bare.backend().invoke("main", "plugin:opener|open_url", "{}").json,
            support::json::quote("invalid args `url` for command `plugin:opener|open_url`: "
                                 "command plugin:opener|open_url missing required key url"));
}

// The test waits for startup so that scripts registered then are present. It then requires exactly
// one copy of the click script among the main window's init scripts.
TEST(OpenUrl, EveryPageGetsTheClickHandler) {
  HostApp host;
  host.backend().wait_started();
  const auto scripts = host.backend().init_scripts("main");
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), framework::opener_click_script()), 1);
}

}  // namespace
}  // namespace vendelorbix
