#pragma once

#include <string>
#include <string_view>

#include "framework/authority.h"
#include "support/result.h"
#include "support/url/url.h"

namespace vendelorbix::framework {

/// How a URL that passed the HTTP check is to be answered.
enum class HttpTargetKind {
  kNetwork,  // http or https, admitted by the allow-list
  kData,     // a data URL, answered from the URL itself
};

struct HttpTarget {
  HttpTargetKind kind;
  support::url::Url url;
};

/// The HTTP facility's URL check, made once when a request is created.
///
/// - `data` URLs pass without looking at the entries.
/// - `http` and `https` URLs must match an allow entry and no deny entry;
///   otherwise "url not allowed on the configured scope: <url>".
/// - Any other scheme: "scheme <scheme> not supported".
/// - Text that is not a URL: "invalid url: <text>".
///
/// Each entry is a URL pattern such as "https://example.com/*". Components
/// the pattern leaves out are wildcards, except the port, which then means
/// the scheme's default port; a missing, empty or "/" path is a wildcard.
/// Within a component '*' matches any run of characters. Group syntax
/// (":name", "(...)", "{...}") and escapes are not supported: an entry that
/// uses them matches nothing. Any thread.
support::Result<HttpTarget> http_check_url(const ScopeEntries& entries, std::string_view url);

/// The same check for each URL a redirect leads to, made before anything is
/// sent there: http and https URLs get the refusals above; a data URL is
/// refused ("request failed: a redirect may not lead to a data url"), since a
/// redirect never leaves the network. Any thread.
support::Result<void> http_check_redirect(const ScopeEntries& entries,
                                          const support::url::Url& url);

/// Whether one URL pattern entry admits the parsed URL. Any thread.
bool http_pattern_matches(std::string_view pattern, const support::url::Url& url);

}  // namespace vendelorbix::framework
