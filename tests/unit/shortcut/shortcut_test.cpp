/*
 * Tests the accelerator parser and the global-shortcut plugin commands. parse_accelerator turns
 * text such as "Ctrl+Shift+K" into an Accelerator, a set of modifier bits plus one canonical key
 * name, or an error text. The facility tests put FakeKeys into a HostApp through an options hook
 * that runs on the headless backend. They then drive the plugin with invoke("main",
 * "plugin:global-shortcut|...") and check what FakeKeys grabbed and which events reached the page.
 * Presses run on the host's loop while the test thread reads grabbed(), so FakeKeys guards all of
 * its state with one mutex.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/global_shortcut.h"
#include "support/json/json_writer.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

using framework::Accelerator;
using framework::kAlt;
using framework::kControl;
using framework::kShift;
using framework::kSuper;
using framework::parse_accelerator;
using testing::HostApp;

// ---- The parser ------------------------------------------------------------------

TEST(ParseAccelerator, AcceptsTheUsualForms) {
  // Each case pairs a text with the modifier bits and canonical key it must give. For example,
  // "CmdOrCtrl+1" gives kControl and "1", "Control+Return" gives "Enter", and "Control+KeyQ" gives
  // "Q". In the last case a repeated Control is accepted and counted once.
  struct Case {
    std::string text;
    std::uint8_t modifiers;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"CommandOrControl+Shift+Alt+Space", kControl | kShift | kAlt, "Space"},
      {"Ctrl+Shift+K", kControl | kShift, "K"},
      {"ctrl+shift+k", kControl | kShift, "K"},
      {"Shift + Control + k", kControl | kShift, "K"},
      {"CmdOrCtrl+1", kControl, "1"},
      {"Super+Alt+F12", kSuper | kAlt, "F12"},
      {"Meta+F24", kSuper, "F24"},
      {"Command+Option+Escape", kSuper | kAlt, "Escape"},
      {"Alt+Esc", kAlt, "Escape"},
      {"Control+Return", kControl, "Enter"},
      {"Shift+ArrowUp", kShift, "Up"},
      {"Control+PageDown", kControl, "PageDown"},
      {"Control+KeyQ", kControl, "Q"},
      {"Control+Digit7", kControl, "7"},
      {"Control+Minus", kControl, "-"},
      {"Control+/", kControl, "/"},
      {"F5", 0, "F5"},
      {"Control+Shift+Control+A", kControl | kShift, "A"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.text);
    // ASSERT stops the loop at the first text that fails to parse, so the parsed-> reads below
    // never touch an error result.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error_text();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
  }
}

TEST(ParseAccelerator, RefusesWhatIsNotOneKeyWithModifiers) {
  // Each refusal must match its exact error text. "Ctrl++A" has an empty part between the two
  // pluses. Every modifier must come before the one key. Function keys run from F1 to F24 with no
  // leading zero, so F0, F25 and F01 are unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty part"},
      {"Ctrl+", "empty part"},
      {"Ctrl++A", "empty part"},
      {"Ctrl+Shift", "no key"},
      {"A+B", "more than one key"},
      {"Ctrl+A+Shift", "a modifier after the key"},
      {"Ctrl+Hyper", "unknown key \"Hyper\""},
      {"Ctrl+F0", "unknown key \"F0\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+F01", "unknown key \"F01\""},
      {"Ctrl+é", "unknown key \"é\""},
      {"Ctrl+KeyAB", "unknown key \"KeyAB\""},
  };
  for (const auto& [text, reason] : cases) {
    const auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error_text(), reason) << text;
  }
}

// ---- The facility ------------------------------------------------------------------

// Stands in for the system's key grabs: records them, refuses the ones
// another program holds, and presses keys on request.
class FakeKeys : public framework::GlobalShortcutBackend {
 public:
  // press copies the handler under the lock and calls it outside, so a handler that calls back
  // into grab or ungrab does not block on this non-recursive mutex.
  void set_press_handler(PressHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Refusal is decided on the parsed Accelerator, so any spelling of keys passed to take() is
  // refused.
  support::Result<void> grab(const Accelerator& accelerator) override {
    std::lock_guard lock(mutex_);
    if (taken_.contains(accelerator))
      return support::err("taken by another program");
    grabbed_.insert(accelerator);
    return support::ok();
  }
  void ungrab(const Accelerator& accelerator) override {
    std::lock_guard lock(mutex_);
    grabbed_.erase(accelerator);
  }
  // Marks keys as held by another program; the text must parse, because the result is dereferenced
  // without a check.
  void take(const std::string& text) {
    std::lock_guard lock(mutex_);
    taken_.insert(*parse_accelerator(text));
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::set<Accelerator> grabbed() {
    std::lock_guard lock(mutex_);
    return grabbed_;
  }
  // Presses the keys as the window system would: on the main thread, and
  // only for what is grabbed.
  void press(HostApp& host, const std::string& text) {
    const Accelerator accelerator = *parse_accelerator(text);
    host.backend().on_loop([&] {
      PressHandler handler;
      {
        std::lock_guard lock(mutex_);
        // Presses of keys that are not grabbed are dropped here, and the unregister check in the
        // press test relies on that.
        if (!grabbed_.contains(accelerator))
          return;
        handler = handler_;
      }
      if (handler)
        handler(accelerator);
    });
  }

 private:
  std::mutex mutex_;
  PressHandler handler_;
  std::set<Accelerator> grabbed_;
  std::set<Accelerator> taken_;
};

class GlobalShortcutTest : public ::testing::Test {
 protected:
  // options() reads keys_, which is already set when host_ is built because keys_ is declared
  // first.
  GlobalShortcutTest() : host_(options()) {}

  HostApp::Options options() {
    HostApp::Options o;
    // The lambda holds its own copy of the shared_ptr, so the backend shares ownership of the fake
    // with the fixture.
    o.edit_backend = [keys = keys_](framework::headless::HeadlessBackend& backend) {
      backend.set_global_shortcuts(keys);
    };
    return o;
  }

  framework::headless::Answer call(const std::string& command, const std::string& args) {
    // The answer's json is the command's result, or the quoted error text when ok is false.
    return host_.backend().invoke("main", "plugin:global-shortcut|" + command, args);
  }
  framework::headless::Answer register_(const std::string& list) {
    return call("register", "{\"shortcuts\":" + list + "}");
  }
  framework::headless::Answer unregister(const std::string& list) {
    return call("unregister", "{\"shortcuts\":" + list + "}");
  }
  std::string is_registered(const std::string& text) {
    // Returns the raw JSON text of the answer, "true" or "false".
    return call("is_registered", "{\"shortcut\":" + support::json::quote(text) + "}").json;
  }

  // Must stay declared before host_: members are initialized in declaration order, and host_'s
  // constructor uses keys_.
  std::shared_ptr<FakeKeys> keys_ = std::make_shared<FakeKeys>();
  HostApp host_;
};

TEST_F(GlobalShortcutTest, RegisterUnregisterAndDuplicates) {
  EXPECT_EQ(is_registered("Ctrl+Shift+K"), "false");
  EXPECT_EQ(register_("[\"Ctrl+Shift+K\"]").json, "null");
  EXPECT_EQ(keys_->grabbed(), std::set<Accelerator>{*parse_accelerator("Ctrl+Shift+K")});
  EXPECT_EQ(is_registered("Ctrl+Shift+K"), "true");
  // Lower case and the other order still match, because registrations are compared as parsed
  // accelerators.
  EXPECT_EQ(is_registered("shift+control+k"), "true");

  // The same keys in another spelling are the same shortcut.
  for (const char* again : {"Ctrl+Shift+K", "CommandOrControl+Shift+K"}) {
    // Both spellings parse to the keys already held and are refused, and the error quotes the text
    // exactly as it was sent.
    const auto answer = register_(std::string("[\"") + again + "\"]");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, support::json::quote(std::string("shortcut \"") + again +
                                                "\" is already registered"));
  }

  EXPECT_EQ(unregister("[\"Ctrl+Shift+K\"]").json, "null");
  EXPECT_TRUE(keys_->grabbed().empty());
  EXPECT_EQ(is_registered("Ctrl+Shift+K"), "false");
  // Unregistering keys that are not held is an error, not a silent success.
  EXPECT_EQ(unregister("[\"Ctrl+Shift+K\"]").json,
            support::json::quote("shortcut \"Ctrl+Shift+K\" is not registered"));
}

TEST_F(GlobalShortcutTest, RegisteringIsAllOrNothing) {
  // Alt+F4 is held elsewhere, so grabbing it fails in the first case.
  keys_->take("Alt+F4");
  struct Case {
    std::string list;
    std::string refusal;
  };
  // Each list is valid up to a later bad entry, or is not a list at all. In every case the earlier
  // "Ctrl+A" must not stay grabbed or registered. A bare string fails when the arguments are
  // decoded, before any entry is parsed.
  const std::vector<Case> cases = {
      {"[\"Ctrl+A\",\"Alt+F4\"]",
       "failed to register shortcut \"Alt+F4\": taken by another program"},
      {"[\"Ctrl+A\",\"Ctrl+Nope\"]", "invalid shortcut \"Ctrl+Nope\": unknown key \"Nope\""},
      {"[\"Ctrl+A\",\"ctrl+a\"]", "shortcut \"ctrl+a\" is already registered"},
      {"\"Ctrl+A\"",
       "invalid args `shortcuts` for command `plugin:global-shortcut|register`: "
       "invalid type: string \"Ctrl+A\", expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto answer = register_(c.list);
    EXPECT_FALSE(answer.ok) << c.list;
    EXPECT_EQ(answer.json, support::json::quote(c.refusal)) << c.list;
    EXPECT_TRUE(keys_->grabbed().empty()) << c.list;
    EXPECT_EQ(is_registered("Ctrl+A"), "false") << c.list;
  }
}

TEST_F(GlobalShortcutTest, PressIsSentToThePageWithTheTextItRegistered) {
  // Registered under the CommandOrControl spelling and later pressed as Control, so the event must
  // carry the text the page registered.
  ASSERT_EQ(register_("[\"CommandOrControl+Shift+Alt+Space\",\"Ctrl+Shift+K\"]").json, "null");
  keys_->press(host_, "Control+Shift+Alt+Space");
  // Lets the press that was posted to the loop run before the events are read.
  host_.backend().sync();
  const auto events = host_.backend().events("main");
  std::vector<std::string> payloads;
  for (const auto& event : events) {
    if (event.event == framework::kGlobalShortcutEvent)
      payloads.push_back(event.payload);
  }
  EXPECT_EQ(payloads,
            (std::vector<std::string>{
                "{\"shortcut\":\"CommandOrControl+Shift+Alt+Space\",\"state\":\"Pressed\"}"}));

  // After unregistering, the keys no longer reach the page.
  ASSERT_EQ(unregister("[\"CommandOrControl+Shift+Alt+Space\"]").json, "null");
  keys_->press(host_, "Control+Shift+Alt+Space");
  host_.backend().sync();
  // No event of any kind is added, since the press is dropped once the keys are ungrabbed.
  EXPECT_EQ(host_.backend().events("main").size(), events.size());
}

TEST(GlobalShortcutUnsupported, WithoutSystemKeyGrabsRegisterIsRefused) {
  // A default HostApp installs no key-grab backend, so the plugin refuses to register.
  HostApp host;
  const auto answer = host.backend().invoke("main", "plugin:global-shortcut|register",
                                            "{\"shortcuts\":[\"Ctrl+Shift+K\"]}");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            support::json::quote("global shortcuts are not supported on this platform"));
}

}  // namespace
}  // namespace vendelorbix
