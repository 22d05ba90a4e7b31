#pragma once

// The URL opener: "plugin:opener|open_url" hands an allowed URL to the
// system's default handler for its scheme; the plugin comes from
// opener_plugin() in facilities.h.
//
//   open_url {url} -> null
//     The URL must pass opener_allows() with the grant's entries (refusal
//     "Not allowed to open url <url>"); a handler failure answers
//     "failed to open url: <detail>". Without a system handler:
//     "opening urls is not supported on this platform".
//
// The plugin's page script claims link clicks that would open a new window
// (target "_blank", or ctrl or shift held) for http, https, mailto and tel
// addresses: it suppresses the navigation and calls open_url without
// waiting, so a refused URL opens nothing.

#include <string>

#include "support/result.h"

namespace vendelorbix::framework {

/// The system's default handler for URLs. Any thread; may block while the
/// handler starts, so the facility calls it from the blocking pool.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual support::Result<void> open(const std::string& url) = 0;
};

/// The page script the opener injects (the click handler).
const char* opener_click_script();

}  // namespace vendelorbix::framework
