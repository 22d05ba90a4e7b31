/*
 * Tests start-up: how launch arguments become switches, the order of plugins the builder
 * assembles, what a started app owns (main window, state objects, tray), how setup_shell reacts to
 * a wrong identifier or a tray failure, and the context thread's stack size and failure exit. A
 * last test checks that commands wait for the setup hook. Death tests use the threadsafe style and
 * expect exit status 101 with the error text in the output.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "account_export/account_export_operations.h"
#include "app/app_context.h"
#include "app/run.h"
#include "desktop_oauth/desktop_oauth.h"
#include "desktop_secrets/desktop_secrets.h"
#include "framework/headless/headless_backend.h"
#include "shell/app_assets.h"
#include "shell/app_config.h"
#include "shell/launch_args.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

using shell::LaunchArgs;

// argc is taken from the vector's size, and its data serves as argv.
LaunchArgs args_of(std::vector<const char*> argv) {
  return shell::launch_args_from(static_cast<int>(argv.size()), argv.data());
}

// A switch counts only as a whole, exact, case-sensitive argument after argv[0]. It takes no
// "=value" form and no leading space. Repeating it is harmless, and a byte that is not UTF-8
// spoils the match.
TEST(LaunchSwitches, MatchOnlyWholeArgumentsAfterTheProgramName) {
  struct Case {
    std::vector<const char*> argv;
    bool offline;
    bool sentry;
  };
  const Case cases[] = {
      {{"vendelorbix"}, false, false},
      {{"vendelorbix", "--qa-simulate-offline"}, true, false},
      {{"vendelorbix", "--other", "--qa-simulate-offline"}, true, false},
      {{"vendelorbix", "--qa-simulate-offline", "--qa-simulate-offline"}, true, false},
      {{"vendelorbix", "--qa-simulate-offline=1"}, false, false},
      {{"vendelorbix", "--qa-simulate-offlinex"}, false, false},
      {{"vendelorbix", "--QA-SIMULATE-OFFLINE"}, false, false},
      {{"vendelorbix", " --qa-simulate-offline"}, false, false},
      {{"--qa-simulate-offline"}, false, false},  // the program name is never examined
      {{"--qa-sentry-test-error", "x"}, false, false},
      {{"vendelorbix", "--qa-sentry-test-error"}, false, true},
      {{"vendelorbix", "--qa-sentry-test-error", "--qa-simulate-offline"}, true, true},
      {{"vendelorbix", "--qa-simulate-offline\xff"}, false, false},  // not UTF-8
  };
  for (const Case& c : cases) {
    const LaunchArgs args = args_of(c.argv);
    // For messages, shows the last argument, or the program name when it stands alone.
    const std::string shown = c.argv.size() > 1 ? c.argv.back() : c.argv.front();
    EXPECT_EQ(shell::qa_simulate_offline(args), c.offline) << shown;
    EXPECT_EQ(shell::qa_sentry_test_error(args), c.sentry) << shown;
  }
}

// An argument that is not valid UTF-8 keeps its position as an empty optional. argv[0] is dropped,
// so three entries give two.
TEST(LaunchSwitches, InvalidUtf8ArgumentIsKeptAsNothing) {
  const LaunchArgs args = args_of({"vendelorbix", "\xc3\x28", "ok"});
  ASSERT_EQ(args.size(), 2u);
  EXPECT_FALSE(args[0].has_value());
  EXPECT_EQ(args[1], "ok");
}

std::vector<std::string> plugin_names(const LaunchArgs& args) {
  std::vector<std::string> names;
  // The builder is only assembled, never built or run.
  const framework::Builder builder = app::assemble_builder(args);
  for (const auto& p : builder.plugins())
    names.push_back(p.name);
  return names;
}

TEST(Assembly, PluginsComeInOrderWithQaSwitchesFirst) {
  EXPECT_EQ(plugin_names({}), (std::vector<std::string>{"global-shortcut", "http", "opener"}));
  // argv gives the error switch first, yet the offline plugin comes first, so the QA plugins
  // follow a fixed order, not the order of the arguments.
  EXPECT_EQ(plugin_names(args_of({"v", "--qa-sentry-test-error", "--qa-simulate-offline"})),
            (std::vector<std::string>{"qa-simulate-offline", "qa-sentry-test-error",
                                      "global-shortcut", "http", "opener"}));
}

// Checks the main window's title, size, visibility and 32 by 32 icon. Checks that the three state
// objects are registered and that the tray has its id.
TEST(Assembly, StartedAppHasWindowStateObjectsAndTray) {
  testing::HostApp host;
  const auto state = host.backend().window_state("main");
  EXPECT_TRUE(state.exists);
  EXPECT_TRUE(state.visible);
  EXPECT_EQ(state.title, "Vendelorbix");
  EXPECT_EQ(state.width, 1280);
  EXPECT_EQ(state.height, 820);
  // The window carries the context's default icon, not one of the platform's.
  EXPECT_EQ(state.icon.rgba, shell::default_window_icon().rgba);
  EXPECT_EQ(state.icon.width, 32u);
  EXPECT_EQ(state.icon.height, 32u);
  EXPECT_TRUE(host.app().state<account_export::AccountExportOperations>());
  EXPECT_TRUE(host.app().state<desktop_oauth::DesktopOAuth>());
  EXPECT_TRUE(host.app().state<desktop_secrets::DesktopSecrets>());
  ASSERT_TRUE(host.backend().tray().has_value());
  EXPECT_EQ(host.backend().tray()->id, "vendelorbix");
}

// Builds the host with another identifier but without the setup hook, so the
// test can call setup_shell itself and look at what it left behind.
TEST(Setup, IdentityMismatchStopsBeforeLockAndTray) {
  // Near misses of the expected identifier: a case difference, a trailing space, an extra suffix
  // and the empty string. All must be refused with the same text.
  for (const char* identifier :
       {"com.vendelorbix.Desktop", "com.vendelorbix.desktop ", "com.vendelorbix.desktop2", ""}) {
    testing::TempDir root;
    auto backend = std::make_unique<framework::headless::HeadlessBackend>(root.path());
    auto* headless = backend.get();
    framework::Builder builder;
    builder.backend(std::move(backend));
    // Starts from the real context and changes only the identifier.
    framework::Context context = app::build_app_context(nullptr);
    context.config.identifier = identifier;
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.ok());
    // Runs the app loop on another thread so on_loop can run setup_shell on the loop.
    framework::headless::LoopThread loop(*headless, [&] { return built->run(nullptr); });
    support::Result<void> result;
    headless->on_loop([&] { result = app::setup_shell(built->handle()); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "desktop_profile_identity_mismatch");
    // No tray, no secret store and no data folder afterwards means the identity is checked before
    // the lock and the tray are set up.
    EXPECT_FALSE(headless->tray().has_value()) << identifier;
    EXPECT_FALSE(built->handle().state<desktop_secrets::DesktopSecrets>());
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/data")) << "the lock folder was touched";
  }
}

// Through HostApp, whose setup runs setup_shell, the mismatch ends the process with status 101 and
// prints its text.
TEST(SetupDeathTest, IdentityMismatchEndsStartUpWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::HostApp::Options options;
        options.edit_context = [](framework::Context& c) { c.config.identifier = "com.example"; };
        testing::HostApp host(options);
      },
      ::testing::ExitedWithCode(101), "desktop_profile_identity_mismatch");
}

TEST(Setup, TrayFailureFailsSetup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::HostApp::Options options;
        options.edit_backend = [](framework::headless::HeadlessBackend& b) {
          // The text given to fail_tray must appear in the exit output.
          b.fail_tray("status icon unavailable");
        };
        testing::HostApp host(options);
      },
      ::testing::ExitedWithCode(101), "status icon unavailable");
}

// The default stack of a new thread follows the machine's stack limit, which
// is often 8 MiB itself; with the default lowered to 1 MiB, only a size the
// thread asks for gives it 8 MiB.
TEST(ContextThread, RunsWithAnEightMebibyteStackWhateverTheDefault) {
  // Saves the process-wide default thread attributes, lowers the default stack to 1 MiB, and
  // restores the saved attributes before asserting, so later tests keep the usual default even if
  // the check fails.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 1024 * 1024);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);
  std::size_t stack = 0;
  app::build_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return framework::Context{};
  });
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&saved);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

// The message thrown inside must appear first, followed, possibly on later lines, by the fixed
// context-failure text.
TEST(ContextThreadDeathTest, FailureInsideEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(app::build_on_context_thread(
                  []() -> framework::Context { throw std::runtime_error("table broken"); }),
              ::testing::ExitedWithCode(101),
              "table broken(.|\n)*generated application context failed during creation");
}

// Commands wait for the set-up hook: one queued before the loop starts and
// one sent while the hook is held both need the secret store that the hook
// registers, and both are answered only once it has returned.
TEST(Setup, CommandsSentBeforeOrDuringSetupAreAnsweredAfterIt) {
  // entered signals that the hook has started, and release lets it go on. The shared_future is
  // captured by value in the hook.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  framework::headless::HeadlessBackend* backend = nullptr;
  std::future<framework::headless::Answer> early;
  testing::HostApp::Options options;
  options.edit_backend = [&](framework::headless::HeadlessBackend& b) {
    backend = &b;
    // Queued from edit_backend, before the loop has started.
    early = b.invoke_async("main", "desktop_secret_get", "{}");
  };
  options.edit_builder = [&](framework::Builder& builder) {
    builder.setup([&entered, released](framework::App& app) {
      entered.set_value();
      released.wait();
      return app::setup_shell(app);
    });
  };
  std::optional<testing::HostApp> host;
  std::thread starting([&] { host.emplace(options); });
  entered.get_future().wait();
  // Sent while the hook is blocked waiting for release.
  auto during = backend->invoke_async("main", "desktop_secret_get", "{}");
  // Checked with a zero timeout while the hook is still held. Neither call may have been answered
  // yet.
  const bool answered_while_held =
      early.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
      during.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  release.set_value();
  starting.join();
  EXPECT_FALSE(answered_while_held);
  for (auto* pending : {&early, &during}) {
    ASSERT_EQ(pending->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto answer = pending->get();
    EXPECT_TRUE(answer.ok) << answer.json;
    // "available":true shows each call saw the secret store that setup_shell registers.
    EXPECT_NE(answer.json.find("\"available\":true"), std::string::npos) << answer.json;
  }
}

}  // namespace
}  // namespace vendelorbix
