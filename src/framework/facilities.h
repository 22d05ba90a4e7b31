#pragma once

#include "framework/app.h"

namespace vendelorbix::framework {

/// The global-shortcut facility ("plugin:global-shortcut|…"), with no
/// shortcut of its own: pages register theirs at run time. Commands and
/// answers: global_shortcut.h.
Plugin global_shortcut_plugin();
/// The HTTP facility ("plugin:http|…"); requests are limited to the URL
/// allow-list of the command grants. Commands and answers: http.h.
Plugin http_plugin();
/// The URL opener ("plugin:opener|…"), limited to its allow-list, with its
/// click handler as page script. Commands and answers: opener.h.
Plugin opener_plugin();

}  // namespace vendelorbix::framework
