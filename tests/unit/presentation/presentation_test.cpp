/*
 * Tests how the shell brings the main window back to the front. The fixed order is ShowApp,
 * Unminimize, Show, Focus. Each test puts a fresh `HostApp` with a headless backend into some
 * hidden state, then triggers presentation through the `present_capture_window` command, a direct
 * call, or a `kReopen` run event. It reads the result back through `window_state` and
 * `app_hidden`. The file also covers a missing main window, failing steps, calls from another
 * thread, closing the window, and exit.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/presentation.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

using framework::headless::HeadlessBackend;

// This is the state after every step has succeeded. Each check matches one step: visible, not
// minimised, focused, and app not hidden.
void expect_presented(HeadlessBackend& backend) {
  const auto state = backend.window_state("main");
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.minimized);
  EXPECT_TRUE(state.focused);
  EXPECT_FALSE(backend.app_hidden());
}

TEST(Presentation, StepsAreInOrder) {
  using shell::PresentStep;
  EXPECT_EQ(shell::present_main_window_steps(),
            (std::vector<PresentStep>{PresentStep::ShowApp, PresentStep::Unminimize,
                                      PresentStep::Show, PresentStep::Focus}));
}

// Every hiding case must leave the window unfocused before presenting. Each case gets a fresh host
// so its state does not carry over.
TEST(Presentation, PresentCaptureWindowBringsBackTheWindowFromEveryHiddenState) {
  const struct {
    const char* name;
    void (*hide)(HeadlessBackend&);
  } cases[] = {
      {"closed", [](HeadlessBackend& b) { b.request_close("main"); }},
      {"minimised", [](HeadlessBackend& b) { b.minimize("main"); }},
      {"app hidden", [](HeadlessBackend& b) { b.hide_app(); }},
      {"closed and app hidden",
       [](HeadlessBackend& b) {
         b.request_close("main");
         b.hide_app();
       }},
      {"unfocused", [](HeadlessBackend& b) { b.focus_elsewhere(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostApp host;
    c.hide(host.backend());
    EXPECT_FALSE(host.backend().window_state("main").focused);
    for (int i = 0; i < 2; ++i) {  // twice in a row: null both times
      const auto answer = host.backend().invoke("main", "present_capture_window", "{}");
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(answer.json, "null");
      expect_presented(host.backend());
    }
  }
}

// Renaming the only configured window leaves no "main". The operation count taken before the calls
// must not change, so neither the command path nor the reopen handler touches the window system.
TEST(Presentation, NoMainWindowAnswersUnavailableAndCallersDoNothing) {
  testing::HostApp::Options options;
  options.edit_context = [](framework::Context& c) { c.config.windows[0].label = "other"; };
  testing::HostApp host(options);
  // The other window and the app are hidden: presenting anything would show.
  host.backend().request_close("other");
  host.backend().hide_app();
  const std::size_t before = host.backend().operations().size();
  host.backend().on_loop([&] {
    const auto result = shell::present_capture_window(host.app());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "main_window_unavailable");
    // `kReopen` with `false` means no window is visible, which would present "main" if it existed.
    shell::handle_run_event(host.app(),
                            framework::RunEvent{framework::RunEvent::Kind::kReopen, false, {}});
  });
  EXPECT_EQ(host.backend().operations().size(), before) << "a window-system call was made";
  EXPECT_FALSE(host.backend().window_state("other").visible);
  EXPECT_TRUE(host.backend().app_hidden());
}

// The steps `show_app` and `unminimize` fail, yet Show still runs, so the window ends visible. The
// app stays hidden only because its own step failed.
TEST(Presentation, FailingStepsAreSkippedAndTheRestStillRun) {
  testing::HostApp host;
  host.backend().request_close("main");
  host.backend().hide_app();
  host.backend().fail_window_op("show_app");
  host.backend().fail_window_op("unminimize");
  EXPECT_TRUE(host.backend().invoke("main", "present_capture_window", "{}").ok);
  const auto state = host.backend().window_state("main");
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(host.backend().app_hidden());  // its own step failed
}

TEST(Presentation, FromAnotherThreadTheStepsAreQueuedInOrder) {
  testing::HostApp host;
  host.backend().request_close("main");
  host.backend().minimize("main");
  // The call is made on another thread. After `join` the window must already be fully presented.
  std::thread worker([&] { shell::present_main_window(*host.app().get_window("main")); });
  worker.join();
  expect_presented(host.backend());
}

// Closing "main" keeps the window existing but hidden, and sets no exit code.
TEST(Presentation, CloseOfMainHidesAndKeepsRunning) {
  testing::HostApp host;
  host.backend().request_close("main");
  const auto state = host.backend().window_state("main");
  EXPECT_TRUE(state.exists);
  EXPECT_FALSE(state.visible);
  EXPECT_FALSE(host.backend().exit_code().has_value());
}

// The `true` flag says a window is visible, so the minimised window stays minimised. After a
// close, the same event with `false` presents it.
TEST(Presentation, ReopenPresentsOnlyWithoutAVisibleWindow) {
  testing::HostApp host;
  host.backend().minimize("main");
  host.backend().on_loop([&] {
    // The platform says a window is visible: the host leaves it alone.
    shell::handle_run_event(host.app(),
                            framework::RunEvent{framework::RunEvent::Kind::kReopen, true, {}});
  });
  EXPECT_TRUE(host.backend().window_state("main").minimized);
  host.backend().request_close("main");
  host.backend().on_loop([&] {
    shell::handle_run_event(host.app(),
                            framework::RunEvent{framework::RunEvent::Kind::kReopen, false, {}});
  });
  expect_presented(host.backend());
}

// The code given to `exit` must come back unchanged from `join`.
TEST(Presentation, ExitIsNeverPrevented) {
  testing::HostApp host;
  host.app().exit(7);
  EXPECT_EQ(host.join(), 7);
}

}  // namespace
}  // namespace vendelorbix
