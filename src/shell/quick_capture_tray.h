#pragma once

#include <string>

#include "framework/app.h"
#include "framework/tray.h"

namespace vendelorbix::shell {

inline constexpr const char* kQuickCaptureEvent = "vendelorbix://quick-capture/open";

/// The payload of the quick-capture event.
struct QuickCaptureIntent {
  std::string source;
  /// {"source":"…"}, compact.
  std::string to_json() const;
};

/// Builds the tray item with its three-entry menu. Main thread, once.
support::Result<void> configure_quick_capture_tray(const framework::App& app);

/// The tray's pointer handler: a release of the left button is a quick
/// capture; everything else is ignored. Main thread.
void handle_tray_icon_event(const framework::App& app, const framework::TrayIconEvent& event);

/// The tray's menu handler, by item id. Main thread.
void handle_tray_menu_event(const framework::App& app, const std::string& item_id);

/// Presents "main", then sends the quick-capture event with the source. No
/// window: nothing. Main thread.
void emit_quick_capture(const framework::App& app, const std::string& source);

/// The 36x36 template icon: black, the glyph in the alpha channel.
framework::Image tray_icon();

}  // namespace vendelorbix::shell
