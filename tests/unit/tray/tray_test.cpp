/*
 * Tests the shell's tray on the headless backend. One test checks how the tray is built: its id,
 * text, three-item menu and black alpha-only icon. The others check how pointer events and menu
 * choices become quick-capture events sent to window "main", or a menu opening. They also check
 * the window operations that come before delivery, that unknown ids are ignored and "quit" exits
 * with code 0, and that nothing happens without a "main" window. Each case builds its own HostApp
 * so that events, counters and window state do not carry over.
 */
#include <gtest/gtest.h>

#include "shell/quick_capture_tray.h"
#include "testing/host_fixture.h"

namespace vendelorbix {
namespace {

using framework::ButtonState;
using framework::MouseButton;
using framework::TrayIconEvent;

TrayIconEvent click(MouseButton button, ButtonState state) {
  return TrayIconEvent{TrayIconEvent::Kind::kClick, button, state};
}

// Keeps only the quick-capture events delivered to "main", in order.
std::vector<std::string> quick_capture_payloads(framework::headless::HeadlessBackend& backend) {
  std::vector<std::string> out;
  for (const auto& e : backend.events("main")) {
    if (e.event == shell::kQuickCaptureEvent)
      out.push_back(e.payload);
  }
  return out;
}

TEST(Tray, IsBuiltAsDescribed) {
  testing::HostApp host;
  const auto tray = host.backend().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "vendelorbix");
  EXPECT_EQ(tray->tooltip, "Vendelorbix");
  EXPECT_EQ(tray->title, "Vendelorbix") << "the product name, filled in by the framework";
  EXPECT_TRUE(tray->icon_as_template);
  EXPECT_FALSE(tray->menu_on_left_click);
  ASSERT_EQ(tray->menu.items.size(), 3u);
  const std::pair<const char*, const char*> items[] = {
      {"record", "Record"}, {"quick_capture", "Quick Capture"}, {"quit", "Quit Vendelorbix"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tray->menu.items[i].id, items[i].first);
    EXPECT_EQ(tray->menu.items[i].label, items[i].second);
    EXPECT_TRUE(tray->menu.items[i].enabled);
    EXPECT_FALSE(tray->menu.items[i].accelerator.has_value());
  }
  ASSERT_EQ(tray->icon.width, 36u);
  ASSERT_EQ(tray->icon.height, 36u);
  // 36 × 36 pixels at 4 bytes each is 5184 bytes.
  ASSERT_EQ(tray->icon.size(), 5184u);
  bool opaque = false, clear = false;
  for (std::size_t i = 0; i < tray->icon.size(); i += 4) {
    // Every colour channel is zero, so the shape is carried only by alpha, as a template needs.
    EXPECT_EQ(tray->icon.rgba[i] | tray->icon.rgba[i + 1] | tray->icon.rgba[i + 2], 0);
    opaque |= tray->icon.rgba[i + 3] == 255;
    clear |= tray->icon.rgba[i + 3] == 0;
  }
  EXPECT_TRUE(opaque && clear) << "the glyph lives in the alpha channel";
}

TEST(Tray, PointerEventsTable) {
  // A left press then release gives one capture, and a press alone gives none. A right press opens
  // the menu and its release does not. The double-click event adds nothing of its own, so two
  // press–release pairs give two captures. Middle clicks and hover events do nothing.
  const struct {
    const char* name;
    std::vector<TrayIconEvent> events;
    std::size_t quick_captures;
    int menus;
  } cases[] = {
      {"left press and release",
       {click(MouseButton::kLeft, ButtonState::kDown), click(MouseButton::kLeft, ButtonState::kUp)},
       1,
       0},
      {"left press only", {click(MouseButton::kLeft, ButtonState::kDown)}, 0, 0},
      {"right press", {click(MouseButton::kRight, ButtonState::kDown)}, 0, 1},
      {"right release", {click(MouseButton::kRight, ButtonState::kUp)}, 0, 0},
      {"middle click",
       {click(MouseButton::kMiddle, ButtonState::kDown),
        click(MouseButton::kMiddle, ButtonState::kUp)},
       0,
       0},
      {"double click",
       {click(MouseButton::kLeft, ButtonState::kDown), click(MouseButton::kLeft, ButtonState::kUp),
        TrayIconEvent{TrayIconEvent::Kind::kDoubleClick, MouseButton::kLeft, ButtonState::kDown},
        click(MouseButton::kLeft, ButtonState::kDown), click(MouseButton::kLeft, ButtonState::kUp)},
       2,
       0},
      {"enter, move, leave",
       {TrayIconEvent{TrayIconEvent::Kind::kEnter, MouseButton::kLeft, ButtonState::kUp},
        TrayIconEvent{TrayIconEvent::Kind::kMove, MouseButton::kLeft, ButtonState::kUp},
        TrayIconEvent{TrayIconEvent::Kind::kLeave, MouseButton::kLeft, ButtonState::kUp}},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, so the capture and menu counts start at zero.
    testing::HostApp host;
    for (const auto& e : c.events)
      host.backend().tray_pointer(e);
    const auto payloads = quick_capture_payloads(host.backend());
    EXPECT_EQ(payloads.size(), c.quick_captures);
    for (const auto& p : payloads)
      EXPECT_EQ(p, R"({"source":"tray"})");
    EXPECT_EQ(host.backend().tray_menu_opened(), c.menus);
  }
}

TEST(Tray, MenuItemsPresentThenEmit) {
  const struct {
    const char* id;
    const char* payload;
  } cases[] = {{"record", R"({"source":"tray_record"})"},
               {"quick_capture", R"({"source":"tray"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    testing::HostApp host;
    // Closing and minimizing first means the menu item must bring the window back before it sends.
    host.backend().request_close("main");
    host.backend().minimize("main");
    // Only operations after this point are compared.
    const std::size_t before = host.backend().operations().size();
    host.backend().tray_menu(c.id);
    const auto state = host.backend().window_state("main");
    EXPECT_TRUE(state.visible && !state.minimized && state.focused);
    EXPECT_EQ(quick_capture_payloads(host.backend()), std::vector<std::string>{c.payload});
    // The page hears of the request only once its window is in front.
    const auto operations = host.backend().operations();
    // The window is shown, unminimized, shown and focused before the event is delivered.
    EXPECT_EQ(std::vector<std::string>(operations.begin() + before, operations.end()),
              (std::vector<std::string>{"show_app", "main.unminimize", "main.show", "main.focus",
                                        std::string("main.deliver:") + shell::kQuickCaptureEvent}));
  }
}

TEST(Tray, UnknownMenuIdDoesNothingAndQuitExitsZero) {
  testing::HostApp host;
  host.backend().request_close("main");
  // Ids are matched exactly, so case and a trailing space matter, and none of these quits.
  for (const char* id : {"Quit", "quit ", "RECORD", "settings", ""})
    host.backend().tray_menu(id);
  EXPECT_FALSE(host.backend().window_state("main").visible);
  EXPECT_TRUE(quick_capture_payloads(host.backend()).empty());
  // No exit code is set until "quit" is chosen.
  EXPECT_FALSE(host.backend().exit_code());
  host.backend().tray_menu("quit");
  EXPECT_EQ(host.join(), 0);
}

TEST(Tray, WithoutMainWindowNothingHappens) {
  testing::HostApp::Options options;
  // Renames the first configured window so that no "main" window exists.
  options.edit_context = [](framework::Context& c) { c.config.windows[0].label = "other"; };
  testing::HostApp host(options);
  host.backend().request_close("other");
  host.backend().tray_menu("record");
  host.backend().tray_pointer(click(MouseButton::kLeft, ButtonState::kUp));
  EXPECT_FALSE(host.backend().window_state("other").visible);
  EXPECT_TRUE(host.backend().events("other").empty());
}

}  // namespace
}  // namespace vendelorbix
