/*
 * Tests the IPC command dispatcher through a headless host: the exact JSON refusal text for bad
 * arguments, which command names it claims, that a synchronous command answers before the handler
 * returns, that a command ending in an exception is still answered while the app keeps serving,
 * and that concurrent calls each get their own result. Most tests go through
 * host.backend().invoke, which returns an answer with ok and json. Others run
 * app::dispatch_ipc_command on the loop thread with a hand-built InvokeMessage and Responder, to
 * see whether it claims the name and whether it answered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "desktop_oauth/desktop_oauth.h"
#include "framework/app_core.h"
#include "framework/invoke.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

// Answers are JSON strings, so each expected text is wrapped in quotes here. Nothing is escaped,
// so a reason that must show a backslash inside the JSON is written with it already doubled, as
// the surrogate rows do.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Builds the whole refusal. For example, invalid("epoch", "desktop_secret_set", "invalid type:
// integer `1`, expected a string") gives the quoted text "invalid args `epoch` for command
// `desktop_secret_set`: invalid type: integer `1`, expected a string".
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return quoted("invalid args `" + key + "` for command `" + command + "`: " + reason);
}

// The reason repeats the command and key without backticks, so missing("attemptId", cancel) ends
// in ": command desktop_oauth_cancel missing required key attemptId".
std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

// Each row gives a command, its raw JSON arguments and the exact answer expected.
TEST(Dispatcher, ArgumentRefusalsNameTheFirstFailingKeyWithTheReadersReason) {
  testing::HostApp host;
  // Non-object arguments ("[]", "null") are refused as a missing key, not as a wrong type. Key
  // matching is case-sensitive, so "attemptid" does not count. Numbers are echoed in the reader's
  // form, so 2e0 is shown as `2.0`.
  const std::string cancel = "desktop_oauth_cancel";
  // For desktop_secret_set, "{}" names epoch and {"epoch":1,"value":2} names only epoch, so epoch
  // is checked before value and only the first failing key is reported.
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
      {cancel, R"({"attemptId":"\udbff"})",
       invalid("attemptId", cancel,
               "invalid value: string with lone surrogate \\\\udbff, expected a string")},
      {cancel, R"({"attemptId":"x\udfff"})",
       invalid("attemptId", cancel,
               "invalid value: string with lone surrogate \\\\udfff, expected a string")},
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
  // Every row must fail, and the command and arguments are printed with any mismatch to identify
  // the row.
  for (const auto& c : cases) {
    const auto answer = host.backend().invoke("main", c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.json, c.expected) << c.command << " " << c.args;
  }
}

// An escaped high/low pair decodes to one code point, so it passes the string reader. Only the
// absence of a refusal is checked, not what cancel answers.
TEST(Dispatcher, APairedSurrogateIsText) {
  testing::HostApp host;
  const auto answer =
      host.backend().invoke("main", "desktop_oauth_cancel", R"({"attemptId":"\ud83d\ude00"})");
  EXPECT_EQ(answer.json.find("invalid args"), std::string::npos) << answer.json;
}

// Each spec pairs a command with a key that carries bytes. The key may be a dotted path
// ("clientConfig.data") and the command a plugin command ("plugin:http|fetch").
TEST(Dispatcher, TheByteArraysAreDeclaredToTheBridge) {
  testing::HostApp host;
  std::vector<std::pair<std::string, std::string>> declared;
  for (const auto& spec : host.app().core()->byte_arguments())
    declared.emplace_back(spec.command, spec.key);
  // Sorted so that the declaration order is not part of the assertion.
  std::sort(declared.begin(), declared.end());
  EXPECT_EQ(declared, (std::vector<std::pair<std::string, std::string>>{
                          {"append_account_export_bundle", "bytes"},
                          {"plugin:http|fetch", "clientConfig.data"},
                          {"save_account_export", "bytes"}}));
}

// Unknown keys are skipped whatever they hold (nested arrays, objects, null) and wherever they sit
// around the required key.
TEST(Dispatcher, ExtraKeysAreIgnored) {
  testing::HostApp host;
  const auto answer = host.backend().invoke("main", "desktop_oauth_cancel",
                                            R"({"zzz":[1,{"a":2}],"attemptId":"abc","more":null})");
  EXPECT_EQ(answer.json.find("invalid args"), std::string::npos) << answer.json;
  // present_capture_window needs no keys, so even an unexpected one leaves it answering JSON null.
  const auto present = host.backend().invoke("main", "present_capture_window", R"({"x":1})");
  EXPECT_TRUE(present.ok);
  EXPECT_EQ(present.json, "null");
}

// The handled names must match exactly. Each near miss (trailing space, capital letter,
// truncation, extra suffix, empty) must make dispatch_ipc_command return false and leave its
// responder unanswered.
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
  // dispatch_ipc_command is called directly, so the calls are made on the event loop thread.
  host.backend().on_loop([&] {
    for (const auto& name : own) {
      framework::InvokeMessage m;
      m.command = name;
      // Commands with required keys refuse "{}". That still counts as an answer, which is all this
      // loop checks.
      m.args = "{}";
      m.window_label = "main";
      // Held by shared_ptr so the promise outlives this iteration, because an asynchronous command
      // may answer after the loop body has ended.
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
      // A rejected message must not have been answered, so the caller still owns the responder.
      EXPECT_FALSE(m.responder.answered()) << name;
    }
  });
  // Every handled command is answered exactly once (a second answer would
  // throw from the promise), before the app goes away.
  for (auto& answer : answers)
    answer.get();
}

// A synchronous command that ends abnormally on the main thread is answered
// as an asynchronous one would be; the state whose lock it held stays
// poisoned, and the app goes on serving. The faults are injected around the
// real dispatcher, as a fault in a command body would strike.
TEST(Dispatcher, SyncCommandThatEndsAbnormallyIsAnsweredAndTheAppGoesOn) {
  // Wraps the real dispatcher in a handler that injects a fault when the raw args string matches
  // exactly, and otherwise delegates unchanged.
  testing::HostApp::Options options;
  options.edit_builder = [](framework::Builder& builder) {
    builder.invoke_handler([](framework::App& app, framework::InvokeMessage& m) {
      if (m.args == R"({"fault":"no lock"})")
        throw std::runtime_error("fault");
      // Throws bad_alloc while the sign-in state's lock is held, leaving that state poisoned
      // before the dispatcher is reached.
      if (m.args == R"({"fault":"holding the sign-in lock"})") {
        app.state<desktop_oauth::DesktopOAuth>()->run_locked_for_testing(
            [] { throw std::bad_alloc(); });
      }
      return app::dispatch_ipc_command(app, m);
    });
  };
  testing::HostApp host(options);
  const std::string ended = quoted(framework::kCommandEndedWithoutAnswer);
  // Steps run in order. A throw without a lock harms nothing, since desktop_oauth_begin succeeds
  // next. After the throw under the lock, begin answers oauth_state_unavailable. Cancel still
  // answers null and present_capture_window still works.
  const struct {
    const char* command;
    const char* args;
    bool ok;
    std::string json;
  } steps[] = {
      {"present_capture_window", R"({"fault":"no lock"})", false, ended},
      {"desktop_oauth_begin", "{}", true, ""},
      {"desktop_oauth_cancel", R"({"fault":"holding the sign-in lock"})", false, ended},
      {"desktop_oauth_begin", "{}", false, quoted("oauth_state_unavailable")},
      {"desktop_oauth_cancel", R"({"attemptId":"x"})", true, "null"},
      {"present_capture_window", "{}", true, "null"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.command) + " " + step.args);
    const auto answer = host.backend().invoke("main", step.command, step.args);
    EXPECT_EQ(answer.ok, step.ok) << answer.json;
    // An empty json means only ok is checked, because begin's success answer carries a fresh
    // attempt id.
    if (!step.json.empty()) {
      EXPECT_EQ(answer.json, step.json);
    }
  }
}

// Calls in flight together, several of one name with different arguments
// among them: each answer is the one its own call asked for.
TEST(Dispatcher, ConcurrentCallsAreEachAnsweredWithTheirOwnResult) {
  // All ten calls are issued before any answer is read, so they are in flight together. Answers
  // are then read in the order they were issued.
  testing::HostApp host;
  const std::string set = "desktop_secret_set";
  const std::string save = "save_capture_export";
  const std::string get = "desktop_secret_get";
  // A sentinel: rows expecting it are reads whose text is not fixed, so they are checked by prefix
  // and by equality with each other.
  const std::string snapshot = "snapshot";  // checked below
  const struct {
    std::string command;
    std::string args;
    std::string expected;
  } calls[] = {
      {get, "{}", snapshot},
      {set, "{}", missing("epoch", set)},
      {get, "{}", snapshot},
      {set, R"({"epoch":"e"})", missing("value", set)},
      {save, R"({"contents":"x"})", missing("fileName", save)},
      {set, R"({"epoch":1,"value":"v"})",
       invalid("epoch", set, "invalid type: integer `1`, expected a string")},
      {"present_capture_window", "{}", "null"},
      {save, R"({"fileName":"a.md"})", missing("contents", save)},
      {"desktop_secret_delete", "{}", missing("epoch", "desktop_secret_delete")},
      {get, "{}", snapshot},
  };
  std::vector<std::future<framework::headless::Answer>> pending;
  for (const auto& call : calls)
    pending.push_back(host.backend().invoke_async("main", call.command, call.args));
  std::vector<std::string> snapshots;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto answer = pending[i].get();
    if (calls[i].expected == snapshot) {
      EXPECT_TRUE(answer.ok) << answer.json;
      // rfind with position 0 tests whether the answer starts with {"epoch":.
      EXPECT_EQ(answer.json.rfind("{\"epoch\":", 0), 0u) << answer.json;
      snapshots.push_back(answer.json);
    } else {
      EXPECT_EQ(answer.json, calls[i].expected) << calls[i].command << " " << calls[i].args;
    }
  }
  // Nothing changed the store meanwhile: every read saw the same state.
  ASSERT_EQ(snapshots.size(), 3u);
  // Every set or delete in the list is refused for its arguments, so no call in the batch writes
  // to the store, and the three reads must match.
  EXPECT_EQ(snapshots[0], snapshots[1]);
  EXPECT_EQ(snapshots[1], snapshots[2]);
}

// A synchronous command must call its responder inside dispatch_ipc_command, so got is already set
// when the call returns.
TEST(Dispatcher, SyncCommandsAnswerBeforeTheHandlerReturns) {
  testing::HostApp host;
  host.backend().on_loop([&] {
    framework::InvokeMessage m;
    m.command = "present_capture_window";
    m.args = "{}";
    m.window_label = "main";
    std::string got;
    // "!" marks a failed answer, so a refusal cannot pass as "null".
    m.responder = framework::Responder([&](bool ok, std::string json) { got = ok ? json : "!"; });
    ASSERT_TRUE(app::dispatch_ipc_command(host.app(), m));
    EXPECT_EQ(got, "null");
  });
}

}  // namespace
}  // namespace vendelorbix
