// Callbacks of the host that throw: the framework stops the exception where
// it calls them, writes one line naming that boundary to standard error and
// keeps running. Nothing here is a command; the framework's answer to a
// command that throws is the dispatcher's business.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "framework/app.h"
#include "framework/headless/headless_backend.h"
#include "testing/host_fixture.h"
#include "testing/wait.h"

namespace vendelorbix {
namespace {

using namespace std::chrono_literals;
using framework::App;
using framework::headless::HeadlessBackend;

// Sends the process's standard error into a file while it lives, so a test
// can read what was written; on the way out the text goes on to the real
// standard error, where a sanitizer's report would be looked for.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    const std::string captured = text();
    std::fwrite(captured.data(), 1, captured.size(), stderr);
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::string out;
    char chunk[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(::fileno(file_), chunk, sizeof chunk, at)) > 0; at += n)
      out.append(chunk, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
};

// A faulty handler: its first call throws a std::exception, every later one
// a value of another type, so both ways of reporting are seen.
struct Fault {
  std::atomic<int> calls = 0;
  void operator()() {
    if (calls.fetch_add(1) == 0)
      throw std::runtime_error("handler broke");
    throw 42;
  }
};

// What a row installs: the builder and the run-event callback, before the
// loop starts.
struct Install {
  framework::Builder& builder;
  framework::RunEventCallback& on_run_event;
  std::shared_ptr<Fault> fault;
};

TEST(CallbackBoundaries, AThrowingCallbackIsReportedByNameAndTheAppGoesOn) {
  const framework::TrayIconEvent left_release{framework::TrayIconEvent::Kind::kClick,
                                              framework::MouseButton::kLeft,
                                              framework::ButtonState::kUp};
  using Trigger = std::function<void(HeadlessBackend&, App&, const std::shared_ptr<Fault>&)>;
  const struct {
    const char* boundary;
    std::function<void(Install&)> install;
    // Makes the framework call the faulty handler once; each row does it
    // twice. None where the framework calls it by itself.
    Trigger trigger;
  } rows[] = {
      {"tray menu item",
       [](Install& in) {
         in.builder.setup([fault = in.fault](App& app) {
           framework::TraySpec spec;
           spec.on_menu_event = [fault](App&, const std::string&) { (*fault)(); };
           return app.create_tray(std::move(spec));
         });
       },
       [](HeadlessBackend& backend, App&, auto&) { backend.tray_menu("record"); }},
      {"tray icon event",
       [](Install& in) {
         in.builder.setup([fault = in.fault](App& app) {
           framework::TraySpec spec;
           spec.on_icon_event = [fault](const framework::TrayIconEvent&) { (*fault)(); };
           return app.create_tray(std::move(spec));
         });
       },
       [&](HeadlessBackend& backend, App&, auto&) { backend.tray_pointer(left_release); }},
      {"window event",
       [](Install& in) {
         in.builder.on_window_event(
             [fault = in.fault](const framework::Window&, framework::WindowEvent&) { (*fault)(); });
       },
       [](HeadlessBackend& backend, App&, auto&) { backend.request_close("main"); }},
      {"page replaced",
       [](Install& in) {
         framework::Plugin plugin;
         plugin.name = "faulty";
         plugin.on_page_replaced = [fault = in.fault](App&, const std::string&) { (*fault)(); };
         in.builder.plugin(std::move(plugin));
       },
       [](HeadlessBackend& backend, App&, auto&) { backend.replace_page("main"); }},
      {"main-thread task", [](Install&) {},
       [](HeadlessBackend& backend, App& app, const std::shared_ptr<Fault>& fault) {
         EXPECT_TRUE(app.run_on_main_thread([fault] { (*fault)(); }));
         backend.sync();
       }},
      // Where the HTTP facility's work runs, and anything else posted to the
      // runtime's executor.
      {"runtime worker", [](Install&) {},
       [](HeadlessBackend&, App& app, const std::shared_ptr<Fault>& fault) {
         asio::post(app.runtime().executor(), [fault] { (*fault)(); });
       }},
      // The ready event comes at start, the exit request and the exit when
      // the test ends the app.
      {"run event",
       [](Install& in) {
         in.on_run_event = [fault = in.fault](App&, const framework::RunEvent&) { (*fault)(); };
       },
       nullptr},
      // Two hooks, both run when the test ends the app: the first one's
      // exception must not keep the second from emptying what it owns.
      {"exit hook",
       [](Install& in) {
         for (int i = 0; i < 2; ++i)
           in.builder.on_exit([fault = in.fault](App&) { (*fault)(); });
       },
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.boundary);
    auto fault = std::make_shared<Fault>();
    StderrCapture captured;
    testing::TempDir root;
    auto owned = std::make_unique<HeadlessBackend>(root.path());
    HeadlessBackend& backend = *owned;
    framework::Builder builder;
    builder.backend(std::move(owned));
    framework::RunEventCallback on_run_event;
    Install install{builder, on_run_event, fault};
    row.install(install);
    framework::Context context;
    context.config.windows.push_back(framework::WindowConfig{});
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built.ok()) << built.error_text();
    App app = built->handle();
    framework::headless::LoopThread loop(backend, [&] { return built->run(on_run_event); });

    if (row.trigger) {
      row.trigger(backend, app, fault);
      row.trigger(backend, app, fault);
    }
    const std::string first =
        std::string(row.boundary) + " ended with an exception: handler broke\n";
    const std::string later =
        std::string(row.boundary) + " ended with an exception: (of a type without a description)\n";
    if (row.trigger) {
      EXPECT_TRUE(testing::wait_until(
          [&] { return captured.text().find(later) != std::string::npos; }, "the second report"));
    }
    // Still running: the loop and the workers take work, and the app ends
    // only when asked, with the code it is asked for.
    std::atomic<bool> worked = false;
    asio::post(app.runtime().executor(), [&worked] { worked = true; });
    EXPECT_TRUE(testing::wait_until([&] { return worked.load(); }, "work on the runtime"));
    backend.sync();
    EXPECT_FALSE(backend.exit_code().has_value());
    app.exit(5);
    const std::optional<int> code = loop.join_for(20s);
    if (!code)
      testing::fail_stuck("the loop still ran 20 s after the exit request");
    EXPECT_EQ(*code, 5);

    EXPECT_GE(fault->calls.load(), 2);
    const std::string text = captured.text();
    EXPECT_NE(text.find(first), std::string::npos) << text;
    EXPECT_NE(text.find(later), std::string::npos) << text;
  }
}

// The HTTP facility's work on the workers carries the page call it answers;
// when that work throws, the call still gets its one answer.
TEST(CallbackBoundaries, WorkThatThrowsOnAWorkerStillAnswersTheCallItCarries) {
  std::promise<std::pair<bool, std::string>> answered;
  auto answer = answered.get_future();
  framework::Runtime runtime;
  framework::Responder responder([&answered](bool ok, std::string json) {
    answered.set_value({ok, std::move(json)});
  });
  asio::post(runtime.executor(),
             [responder = std::move(responder)] { throw std::runtime_error("facility broke"); });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto [ok, json] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, std::string("\"") + framework::kCommandEndedWithoutAnswer + "\"");
}

}  // namespace
}  // namespace vendelorbix
