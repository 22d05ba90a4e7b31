/*
 * Builds the tray item and routes its events to one action: present "main", then emit the
 * quick-capture event with a JSON payload naming the source. A left-button release on the icon and
 * the "Quick Capture" entry both report "tray". "Record" reports "tray_record", and "Quit" exits
 * with code 0. The icon is a black 36x36 glyph drawn at compile time.
 */
#include "shell/quick_capture_tray.h"

#include "shell/glyph_icon.h"
#include "shell/presentation.h"
#include "support/json/json_writer.h"

namespace vendelorbix::shell {
namespace {
// A constexpr array of 36*36*4 = 5184 bytes with static storage, so the pointer tray_icon hands
// out stays valid for the whole run.
constexpr auto kTrayIcon = draw_disc_with_v<36>(0, 0, 0);
}  // namespace

std::string QuickCaptureIntent::to_json() const {
  support::json::Writer w;
  w.begin_object().key("source").string(source).end_object();
  return w.take();
}

framework::Image tray_icon() {
  return framework::Image{36, 36, kTrayIcon.data()};
}

support::Result<void> configure_quick_capture_tray(const framework::App& app) {
  framework::TraySpec spec;
  spec.menu.items = {{"record", "Record", true, std::nullopt},
                     {"quick_capture", "Quick Capture", true, std::nullopt},
                     {"quit", "Quit Vendelorbix", true, std::nullopt}};
  spec.id = "vendelorbix";
  spec.tooltip = "Vendelorbix";
  spec.icon = tray_icon();
  spec.icon_as_template = true;
  spec.menu_on_left_click = false;
  spec.on_menu_event = [](framework::App& a, const std::string& id) {
    handle_tray_menu_event(a, id);
  };
  // The backend keeps the handler for the whole run; a weak reference keeps
  // the application from owning itself through it.
  spec.on_icon_event = [weak = std::weak_ptr(app.core())](const framework::TrayIconEvent& e) {
    if (auto core = weak.lock())
      handle_tray_icon_event(framework::App(core), e);
  };
  return app.create_tray(std::move(spec));
}

void handle_tray_icon_event(const framework::App& app, const framework::TrayIconEvent& event) {
  if (event.kind != framework::TrayIconEvent::Kind::kClick)
    return;
  // Press events and every button other than the left one are ignored.
  if (event.button != framework::MouseButton::kLeft || event.state != framework::ButtonState::kUp) {
    return;
  }
  emit_quick_capture(app, "tray");
}

void handle_tray_menu_event(const framework::App& app, const std::string& item_id) {
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "quick_capture") {
    emit_quick_capture(app, "tray");
  } else if (item_id == "record") {
    emit_quick_capture(app, "tray_record");
  }
}

void emit_quick_capture(const framework::App& app, const std::string& source) {
  const auto window = app.get_window("main");
  if (!window)
    return;
  present_main_window(*window);
  (void)app.emit(kQuickCaptureEvent, QuickCaptureIntent{source}.to_json());
}

}  // namespace vendelorbix::shell
