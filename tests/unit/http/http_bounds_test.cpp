// What the HTTP facility holds for pages, and for how long: request bodies
// within bounds per window and for the app, and idle requests reclaimed on a
// timer of their own. Small bounds stand in for the product's.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/facilities.h"
#include "framework/headless/headless_backend.h"
#include "support/json/json_writer.h"
#include "testing/host_fixture.h"
#include "testing/local_server.h"
#include "testing/wait.h"

namespace vendelorbix {
namespace {

namespace fw = framework;
using fw::headless::Answer;
using testing::LocalServer;
using testing::SeenRequest;

const std::string kTooMany =
    "too many request body bytes held: at most 250 bytes per window and 400 in all until their "
    "requests are sent; send or cancel earlier requests first";

fw::HttpLimits small_limits() {
  fw::HttpLimits limits;
  limits.max_body = 200;
  limits.held_per_window = 250;
  limits.held_per_app = 400;
  return limits;
}

// A framework-only app with the HTTP facility under `limits`, two windows
// ("main" and "second") and an allow-list of the local test servers.
class BoundedHost {
 public:
  explicit BoundedHost(fw::HttpLimits limits) {
    auto owned = std::make_unique<fw::headless::HeadlessBackend>(root_.path());
    backend_ = owned.get();
    fw::Builder builder;
    builder.plugin(fw::http_plugin(limits));
    builder.backend(std::move(owned));
    fw::Context context;
    context.config.identifier = "test.http.bounds";
    context.config.windows.push_back(fw::WindowConfig{});
    fw::WindowConfig second;
    second.label = "second";
    context.config.windows.push_back(second);
    auto authority = std::make_shared<fw::CommandAuthority>();
    for (const char* command :
         {"plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
          "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"}) {
      fw::CommandGrant grant;
      grant.window_patterns = {"main", "second"};
      grant.scope = 1;
      authority->allowed[command] = {grant};
    }
    authority->scopes[1].allow = {"http://127.0.0.1:*/*"};
    context.authority = authority;
    auto built = builder.build(std::move(context));
    if (!built.ok())
      throw std::runtime_error(built.error_text());
    built_.emplace(std::move(*built));
    loop_ = std::make_unique<fw::headless::LoopThread>(*backend_,
                                                       [this] { return built_->run(nullptr); });
    backend_->wait_started();
  }

  Answer call(const std::string& window, const std::string& command, const std::string& args) {
    return backend_->invoke(window, "plugin:http|" + command, args);
  }
  fw::headless::HeadlessBackend& backend() { return *backend_; }

 private:
  testing::TempDir root_;
  fw::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<fw::BuiltApp> built_;
  std::unique_ptr<fw::headless::LoopThread> loop_;
};

std::string rid_args(const std::string& rid) {
  return "{\"rid\":" + rid + "}";
}

// A POST to `url` with a body of `size` bytes, or a GET without one.
std::string request(const std::string& url, std::size_t size) {
  std::string data = "null";
  if (size > 0) {
    data = "[0";
    for (std::size_t i = 1; i < size; ++i)
      data += ",0";
    data += "]";
  }
  return "{\"clientConfig\":{\"method\":" + std::string(size > 0 ? "\"POST\"" : "\"GET\"") +
         ",\"url\":" + support::json::quote(url) + ",\"headers\":[],\"data\":" + data + "}}";
}

TEST(HttpBounds, BodiesHeldAreBoundedPerWindowAndForTheAppAndGoBackWithTheirRequests) {
  BoundedHost host(small_limits());
  const std::string url = "http://127.0.0.1:9/never-sent";
  const auto fetch = [&](const std::string& window, std::size_t size) {
    return host.call(window, "fetch", request(url, size));
  };
  const auto accepted = [](const Answer& answer) { return answer.ok ? answer.json : ""; };
  const auto refused = [](const Answer& answer) { return answer.ok ? "accepted" : answer.json; };
  const std::string too_many = support::json::quote(kTooMany);

  // One window: up to its bound exactly, then nothing with a body.
  const std::string first = accepted(fetch("main", 100));
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(fetch("main", 100).ok);
  EXPECT_EQ(refused(fetch("main", 100)), too_many);
  ASSERT_TRUE(fetch("main", 50).ok);
  EXPECT_EQ(refused(fetch("main", 1)), too_many);
  // Without a body, or with one a data URL answers, nothing is held.
  EXPECT_TRUE(fetch("main", 0).ok);
  EXPECT_TRUE(host.call("main", "fetch",
                        "{\"clientConfig\":{\"method\":\"POST\",\"url\":\"data:,x\",\"headers\":[],"
                        "\"data\":[1,2,3]}}")
                  .ok);

  // The app's bound counts every window.
  ASSERT_TRUE(fetch("second", 100).ok);
  EXPECT_EQ(refused(fetch("second", 100)), too_many);
  ASSERT_TRUE(fetch("second", 50).ok);
  EXPECT_EQ(refused(fetch("second", 1)), too_many);

  // A cancelled request gives its bytes back, to any window.
  ASSERT_TRUE(host.call("main", "fetch_cancel", rid_args(first)).ok);
  EXPECT_TRUE(fetch("second", 100).ok);
  EXPECT_EQ(refused(fetch("main", 1)), too_many);

  // So does every request of a page that is replaced.
  host.backend().replace_page("second");
  EXPECT_TRUE(fetch("main", 100).ok);
  EXPECT_EQ(refused(fetch("main", 1)), too_many);
  EXPECT_TRUE(fetch("second", 150).ok);
}

// A body's bytes go back once it has been sent and answered, while the page
// has yet to read the answer.
TEST(HttpBounds, ASentBodyGivesItsBytesBackBeforeItsAnswerIsRead) {
  LocalServer server([](int fd, const SeenRequest& request) {
    LocalServer::send_all(fd,
                          LocalServer::response(200, "OK", std::to_string(request.body.size())));
  });
  BoundedHost host(small_limits());
  const std::string url = server.url("/upload");
  const Answer sent = host.call("main", "fetch", request(url, 200));
  ASSERT_TRUE(sent.ok) << sent.json;
  ASSERT_EQ(host.call("main", "fetch", request(url, 100)).json, support::json::quote(kTooMany));
  ASSERT_TRUE(host.call("main", "fetch_send", rid_args(sent.json)).ok);

  testing::wait_until([&] { return host.call("main", "fetch", request(url, 200)).ok; },
                      "the sent body's bytes to go back");
  const Answer answer = host.call("main", "fetch_read_body", rid_args(sent.json));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_NE(answer.json.find("\"MjAw\""), std::string::npos) << answer.json;  // "200"
}

// Nothing but the time passing: no other fetch comes to run the reclaim.
TEST(HttpBounds, IdleRequestsAreReclaimedOnTheirOwn) {
  std::atomic<bool> peer_gone{false};
  LocalServer server([&](int fd, const SeenRequest&) {
    LocalServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
    if (server.wait_for_peer_to_go(fd))
      peer_gone = true;
  });
  fw::HttpLimits limits = small_limits();
  limits.idle_reclaim = std::chrono::milliseconds(300);
  BoundedHost host(limits);
  const Answer streaming = host.call("main", "fetch", request(server.url("/stream"), 0));
  ASSERT_TRUE(streaming.ok) << streaming.json;
  ASSERT_TRUE(host.call("main", "fetch_send", rid_args(streaming.json)).ok);
  const Answer unsent = host.call("main", "fetch", request(server.url("/later"), 200));
  ASSERT_TRUE(unsent.ok) << unsent.json;

  ASSERT_TRUE(testing::wait_until([&] { return peer_gone.load(); },
                                  "the idle request's connection to close"));
  // The unsent one went at the same time, and gave its bytes back.
  const auto gone = [&](const Answer& made) {
    return support::json::quote("unknown request id " + made.json);
  };
  testing::wait_until(
      [&] { return host.call("main", "fetch_cancel", rid_args(unsent.json)).json == gone(unsent); },
      "the idle unsent request to be reclaimed");
  EXPECT_EQ(host.call("main", "fetch_read_body", rid_args(streaming.json)).json, gone(streaming));
  EXPECT_TRUE(host.call("main", "fetch", request(server.url("/after"), 200)).ok);
}

}  // namespace
}  // namespace vendelorbix
