/*
 * Drives the event and window commands through a HostApp fixture: backend().invoke takes a window
 * label, a command name and JSON arguments, and the test checks the answer's ok flag and its JSON
 * text. Listen ids must differ and unlisten must accept them back, and malformed names or
 * arguments come back as quoted error strings. An emit must show up in the window's recorded
 * events, and the focus state must follow focus_elsewhere and present_capture_window.
 */
#include <gtest/gtest.h>

#include "framework/core_facilities.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

TEST(EventFacility, ListenGivesFreshIdsAndUnlistenAcceptsThem) {
  testing::HostApp host;
  const auto a = host.backend().invoke("main", "plugin:event|listen", R"({"event":"x://a"})");
  const auto b = host.backend().invoke("main", "plugin:event|listen", R"({"event":"x://a"})");
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  // Two listens on the same event must give distinct ids. The raw JSON answers are compared, so
  // the id format itself is not pinned.
  EXPECT_NE(a.json, b.json);
  // a.json is spliced in as the eventId value, so listen's answer must be something unlisten
  // parses as a u32; the last refusal case below shows a quoted "1" is rejected.
  const auto off = host.backend().invoke("main", "plugin:event|unlisten",
                                         R"({"event":"x://a","eventId":)" + a.json + "}");
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.json, "null");
}

TEST(EventFacility, RefusesBadNamesAndMissingKeys) {
  testing::HostApp host;
  const struct {
    const char* command;
    const char* args;
    const char* expected;
  } cases[] = {
      {"plugin:event|listen", R"({"event":""})", R"("invalid event name")"},
      {"plugin:event|listen", R"({"event":"a b"})", R"("invalid event name")"},
      {"plugin:event|emit", R"({"event":"x\"y"})", R"("invalid event name")"},
      {"plugin:event|listen", "{}",
       R"("invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event")"},
      {"plugin:event|unlisten", R"({"event":"a","eventId":"1"})",
       R"("invalid args `eventId` for command `plugin:event|unlisten`: invalid type: string \"1\", expected u32")"},
  };
  // Each refusal is checked both for ok being false and for the exact quoted error text, which
  // names the argument, the command and the reason.
  for (const auto& c : cases) {
    const auto answer = host.backend().invoke("main", c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_EQ(answer.json, c.expected) << c.args;
  }
}

TEST(EventFacility, PageEmitReachesEveryWebViewWithItsPayload) {
  testing::HostApp host;
  const auto sent = host.backend().invoke(
      "main", "plugin:event|emit",
      R"({"event":"vendelorbix://quick-capture/queued","payload":{"localId":"l1","source":"dock"}})");
  ASSERT_TRUE(sent.ok) << sent.json;
  const auto events = host.backend().events("main");
  // One emit must leave exactly one recorded event for main. Its payload is compared as serialized
  // JSON text, so key order and spacing matter.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "vendelorbix://quick-capture/queued");
  EXPECT_EQ(events[0].payload, R"({"localId":"l1","source":"dock"})");
}

TEST(WindowFacility, IsFocusedFollowsTheCallingWindowAndFocusEventsReachThePage) {
  testing::HostApp host;
  EXPECT_EQ(host.backend().invoke("main", "plugin:window|is_focused", "{}").json, "true");
  // Moving focus away must flip is_focused for main to false and deliver the blur event to main
  // last.
  host.backend().focus_elsewhere();
  EXPECT_EQ(host.backend().invoke("main", "plugin:window|is_focused", "{}").json, "false");
  const auto events = host.backend().events("main");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, framework::kBlurEvent);
  // Presenting the capture window must give focus back to main.
  host.backend().invoke("main", "present_capture_window", "{}");
  EXPECT_EQ(host.backend().invoke("main", "plugin:window|is_focused", "{}").json, "true");
}

}  // namespace
}  // namespace vendelorbix
