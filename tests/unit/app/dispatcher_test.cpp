#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "framework/app_core.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return quoted("invalid args `" + key + "` for command `" + command + "`: " + reason);
}

std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

TEST(Dispatcher, ArgumentRefusalsNameTheFirstFailingKeyWithTheReadersReason) {
  testing::HostApp host;
  const std::string cancel = "desktop_oauth_cancel";
  const std::string set = "desktop_secret_set";
  const struct {
    std::string command;
    std::string args;
    std::string expected;
  } cases[] = {
      {cancel, "{}", missing("attemptId", cancel)},
      {cancel, "[]", missing("attemptId", cancel)},
      {cancel, "null", missing("attemptId", cancel)},
      {cancel, R"({"attemptid":"x"})", missing("attemptId", cancel)},
      {cancel, R"({"attemptId":5})",
       invalid("attemptId", cancel, "invalid type: integer `5`, expected a string")},
      {cancel, R"({"attemptId":-7})",
       invalid("attemptId", cancel, "invalid type: integer `-7`, expected a string")},
      {cancel, R"({"attemptId":1.5})",
       invalid("attemptId", cancel, "invalid type: floating point `1.5`, expected a string")},
      {cancel, R"({"attemptId":2e0})",
       invalid("attemptId", cancel, "invalid type: floating point `2.0`, expected a string")},
      {cancel, R"({"attemptId":null})",
       invalid("attemptId", cancel, "invalid type: null, expected a string")},
      {cancel, R"({"attemptId":true})",
       invalid("attemptId", cancel, "invalid type: boolean `true`, expected a string")},
      {cancel, R"({"attemptId":[1]})",
       invalid("attemptId", cancel, "invalid type: sequence, expected a string")},
      {cancel, R"({"attemptId":{}})",
       invalid("attemptId", cancel, "invalid type: map, expected a string")},
      // A string that holds no text: a surrogate escape without its partner.
      {cancel, R"({"attemptId":"a\ud800"})",
       invalid("attemptId", cancel,
               "invalid value: string with lone surrogate \\\\ud800, expected a string")},
      {cancel, R"({"attemptId":"\uDC00\uD800"})",
       invalid("attemptId", cancel,
               "invalid value: string with lone surrogate \\\\udc00, expected a string")},
      {cancel, R"({"attemptId":"\ud800\u0041"})",
       invalid("attemptId", cancel,
               "invalid value: string with lone surrogate \\\\ud800, expected a string")},
      {cancel, R"({"attemptId":"\q"})",
       invalid("attemptId", cancel,
               "invalid value: string with an invalid escape, expected a string")},
      {set, R"({"epoch":"e"})", missing("value", set)},
      {set, "{}", missing("epoch", set)},
      {set, R"({"value":"v"})", missing("epoch", set)},
      {set, R"({"epoch":1,"value":2})",
       invalid("epoch", set, "invalid type: integer `1`, expected a string")},
      {set, R"({"epoch":"e","value":false})",
       invalid("value", set, "invalid type: boolean `false`, expected a string")},
      {"save_capture_export", R"({"contents":"x"})", missing("fileName", "save_capture_export")},
      {"save_capture_export", R"({"fileName":"a.md"})", missing("contents", "save_capture_export")},
  };
  for (const auto& c : cases) {
    const auto answer = host.backend().invoke("main", c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.json, c.expected) << c.command << " " << c.args;
  }
}

TEST(Dispatcher, APairedSurrogateIsText) {
  testing::HostApp host;
  const auto answer =
      host.backend().invoke("main", "desktop_oauth_cancel", R"({"attemptId":"\ud83d\ude00"})");
  EXPECT_EQ(answer.json.find("invalid args"), std::string::npos) << answer.json;
}

TEST(Dispatcher, TheByteArraysAreDeclaredToTheBridge) {
  testing::HostApp host;
  std::vector<std::pair<std::string, std::string>> declared;
  for (const auto& spec : host.app().core()->byte_arguments())
    declared.emplace_back(spec.command, spec.key);
  std::sort(declared.begin(), declared.end());
  EXPECT_EQ(declared,
            (std::vector<std::pair<std::string, std::string>>{
                {"append_account_export_bundle", "bytes"}, {"save_account_export", "bytes"}}));
}

TEST(Dispatcher, ExtraKeysAreIgnored) {
  testing::HostApp host;
  const auto answer = host.backend().invoke("main", "desktop_oauth_cancel",
                                            R"({"zzz":[1,{"a":2}],"attemptId":"abc","more":null})");
  EXPECT_EQ(answer.json.find("invalid args"), std::string::npos) << answer.json;
  const auto present = host.backend().invoke("main", "present_capture_window", R"({"x":1})");
  EXPECT_TRUE(present.ok);
  EXPECT_EQ(present.json, "null");
}

TEST(Dispatcher, OnlyTheFourteenExactNamesAreHandled) {
  testing::HostApp host;
  const std::vector<std::string> own = {
      "present_capture_window",       "save_capture_export",         "desktop_oauth_begin",
      "desktop_oauth_open_and_wait",  "desktop_oauth_cancel",        "desktop_secret_get",
      "desktop_secret_set",           "desktop_secret_delete",       "reserve_account_export",
      "save_account_export",          "begin_account_export_bundle", "append_account_export_bundle",
      "finish_account_export_bundle", "cancel_account_export"};
  const std::vector<std::string> near = {"present_capture_window ", "Present_capture_window",
                                         "present_capture_windo", "desktop_secret_get2", ""};
  std::vector<std::future<bool>> answers;
  host.backend().on_loop([&] {
    for (const auto& name : own) {
      framework::InvokeMessage m;
      m.command = name;
      m.args = "{}";
      m.window_label = "main";
      auto answered = std::make_shared<std::promise<bool>>();
      answers.push_back(answered->get_future());
      m.responder =
          framework::Responder([answered](bool ok, std::string) { answered->set_value(ok); });
      EXPECT_TRUE(app::dispatch_ipc_command(host.app(), m)) << name;
    }
    for (const auto& name : near) {
      framework::InvokeMessage m;
      m.command = name;
      m.args = "{}";
      m.responder = framework::Responder([](bool, std::string) {});
      EXPECT_FALSE(app::dispatch_ipc_command(host.app(), m)) << name;
      EXPECT_FALSE(m.responder.answered()) << name;
    }
  });
  // Every handled command is answered exactly once (a second answer would
  // throw from the promise), before the app goes away.
  for (auto& answer : answers)
    answer.get();
}

TEST(Dispatcher, ConcurrentCallsAreEachAnsweredOnce) {
  testing::HostApp host;
  std::vector<std::future<framework::headless::Answer>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(host.backend().invoke_async("main", "desktop_secret_get", "{}"));
  }
  for (auto& p : pending) {
    const auto answer = p.get();
    EXPECT_FALSE(answer.json.empty());
  }
}

TEST(Dispatcher, SyncCommandsAnswerBeforeTheHandlerReturns) {
  testing::HostApp host;
  host.backend().on_loop([&] {
    framework::InvokeMessage m;
    m.command = "present_capture_window";
    m.args = "{}";
    m.window_label = "main";
    std::string got;
    m.responder = framework::Responder([&](bool ok, std::string json) { got = ok ? json : "!"; });
    ASSERT_TRUE(app::dispatch_ipc_command(host.app(), m));
    EXPECT_EQ(got, "null");
  });
}

}  // namespace
}  // namespace vendelorbix
