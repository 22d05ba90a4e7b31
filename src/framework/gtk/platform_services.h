#pragma once

// The GTK backend's halves of the URL opener and the global shortcuts. The
// backend hands them out from Backend::url_opener() and
// Backend::global_shortcuts(). Main thread only, like all of the backend.

#include <memory>

#include "framework/global_shortcut.h"
#include "framework/opener.h"

namespace vendelorbix::framework::gtk {

/// Opens URLs with the desktop's default handler through GIO.
std::shared_ptr<UrlOpener> make_gio_url_opener();

/// Passive key grabs on the X11 root window; null when the display is not
/// X11 (Wayland gives programs no global key grabs).
std::shared_ptr<GlobalShortcutBackend> make_x11_global_shortcuts();

}  // namespace vendelorbix::framework::gtk
