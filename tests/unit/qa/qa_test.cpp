#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "framework/opener.h"
#include "shell/qa_switches.h"
#include "testing/host_fixture.h"
#include "testing/wait.h"

namespace vendelorbix {
namespace {

TEST(QaSwitches, PluginsInjectTheirScriptsInOrder) {
  const struct {
    shell::LaunchArgs args;
    std::vector<std::string> scripts;
  } cases[] = {
      {{}, {}},
      {{"--qa-sentry-test-error"}, {shell::qa_sentry_test_error_script()}},
      {{"--qa-sentry-test-error", "--qa-simulate-offline"},
       {shell::qa_simulate_offline_script(), shell::qa_sentry_test_error_script()}},
      {{"--QA-SIMULATE-OFFLINE", "--qa-simulate-offline=1"}, {}},
  };
  for (const auto& c : cases) {
    testing::HostApp::Options options;
    options.args = c.args;
    testing::HostApp host(options);
    // The URL opener's click handler always follows the QA scripts.
    std::vector<std::string> expected = c.scripts;
    expected.push_back(framework::opener_click_script());
    EXPECT_EQ(host.backend().init_scripts("main"), expected);
  }
}

TEST(QaMarker, EvaluatesGoOnlineOnlyWhileTheMarkerExists) {
  testing::HostApp host;
  const std::string folder = *host.app().app_local_data_dir();
  const std::string marker = folder + "/" + shell::kQaOfflineMarkerName;
  shell::check_qa_offline_marker(host.app(), marker);
  EXPECT_TRUE(host.backend().evaluated("main").empty());
  std::filesystem::create_directories(folder);
  std::ofstream(marker).put('x');
  shell::check_qa_offline_marker(host.app(), marker);
  EXPECT_EQ(host.backend().evaluated("main"),
            std::vector<std::string>{"window.__VX_QA_SIMULATE_OFFLINE__?.goOnline()"});
  // A failed evaluation (the loop refuses it) is ignored; the next round
  // evaluates again.
  host.backend().refuse_posts(true);
  shell::check_qa_offline_marker(host.app(), marker);
  host.backend().refuse_posts(false);
  EXPECT_EQ(host.backend().refused_posts(), 1u);
  shell::check_qa_offline_marker(host.app(), marker);
  EXPECT_EQ(host.backend().evaluated("main").size(), 2u);
}

// The watcher itself, on its own thread: it finds a marker that was there
// before the start, and an evaluation that fails (the loop refuses it) does
// not stop it from evaluating a round later.
TEST(QaMarker, WatcherKeepsEvaluatingAfterAFailedRound) {
  testing::HostApp::Options options;
  options.args = {"--qa-simulate-offline"};
  std::string folder;
  options.edit_backend = [&](framework::headless::HeadlessBackend& backend) {
    folder = *backend.data_base_dir() + "/com.vendelorbix.desktop";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + shell::kQaOfflineMarkerName).put('x');
    // Every evaluation fails until the test allows them; nothing else posts
    // to the loop meanwhile.
    backend.refuse_posts(true);
  };
  testing::HostApp host(options);
  ASSERT_EQ(folder, *host.app().app_local_data_dir());
  ASSERT_TRUE(testing::wait_until([&] { return host.backend().refused_posts() >= 1; },
                                  "the watcher's first evaluation"));
  host.backend().refuse_posts(false);
  EXPECT_TRUE(host.backend().evaluated("main").empty());
  ASSERT_TRUE(testing::wait_until([&] { return !host.backend().evaluated("main").empty(); },
                                  "an evaluation in a later round", std::chrono::seconds(5)));
  EXPECT_EQ(host.backend().evaluated("main").front(), shell::kQaGoOnlineScript);
}

}  // namespace
}  // namespace vendelorbix
