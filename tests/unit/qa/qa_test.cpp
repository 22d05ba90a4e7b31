#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "framework/opener.h"
#include "shell/qa_switches.h"
#include "testing/host_fixture.h"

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

TEST(QaSwitches, ScriptsDefineLockedProperties) {
  for (const std::string& script :
       {shell::qa_simulate_offline_script(), shell::qa_sentry_test_error_script()}) {
    EXPECT_NE(script.find("writable: false"), std::string::npos);
    EXPECT_NE(script.find("configurable: false"), std::string::npos);
    EXPECT_NE(script.find("enumerable: false"), std::string::npos);
    EXPECT_NE(script.find("Object.freeze"), std::string::npos);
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
  // A failed evaluation is ignored; the next round tries again.
  host.backend().fail_window_op("eval");
  shell::check_qa_offline_marker(host.app(), marker);
}

TEST(QaMarker, WatcherStartsOnlyWithTheSwitchAndPicksUpAnExistingMarker) {
  testing::HostApp::Options options;
  options.args = {"--qa-simulate-offline"};
  testing::HostApp host(options);
  const std::string folder = *host.app().app_local_data_dir();
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/" + shell::kQaOfflineMarkerName).put('x');
  // The watcher polls every second; wait up to a few rounds for it.
  for (int i = 0; i < 50 && host.backend().evaluated("main").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(host.backend().evaluated("main").empty());
}

}  // namespace
}  // namespace vendelorbix
