#pragma once

#include <chrono>
#include <cstddef>

#include "framework/app.h"

namespace vendelorbix::framework {

/// The global-shortcut facility ("plugin:global-shortcut|…"), with no
/// shortcut of its own: pages register theirs at run time. Commands and
/// answers: global_shortcut.h.
Plugin global_shortcut_plugin();
/// The HTTP facility's bounds (http.h); the product runs with the defaults.
struct HttpLimits {
  /// The longest request body, in bytes.
  std::size_t max_body = std::size_t{256} << 20;
  /// The request body bytes held at once by one window's requests and by
  /// all of them: a body counts from fetch until it has been sent or its
  /// request ends.
  std::size_t held_per_window = std::size_t{512} << 20;
  std::size_t held_per_app = std::size_t{1} << 30;
  /// A request its page has left untouched this long is reclaimed.
  std::chrono::milliseconds idle_reclaim = std::chrono::minutes(5);
};
/// The HTTP facility ("plugin:http|…"); requests are limited to the URL
/// allow-list of the command grants. Commands and answers: http.h.
Plugin http_plugin(HttpLimits limits = {});
/// The URL opener ("plugin:opener|…"), limited to its allow-list, with its
/// click handler as page script. Commands and answers: opener.h.
Plugin opener_plugin();

}  // namespace vendelorbix::framework
