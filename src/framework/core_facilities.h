#pragma once

#include "framework/app.h"

namespace vendelorbix::framework {

/// The event names the framework sends a page when its window gains or loses
/// the focus (payload null).
inline constexpr const char* kFocusEvent = "host://focus";
inline constexpr const char* kBlurEvent = "host://blur";

/// The event facility ("plugin:event|listen", "|unlisten", "|emit"): page
/// listeners with ids, and page events sent to every web view.
Plugin event_plugin();
/// The window facility; only "plugin:window|is_focused" exists, answering
/// whether the calling window has the focus.
Plugin window_plugin();

}  // namespace vendelorbix::framework
