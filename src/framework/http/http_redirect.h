#pragma once

// Framework-internal: where a redirect takes a request of the HTTP facility.
// The engine follows redirects itself, one hop at a time; the rules for the
// next hop are kept here, apart from any socket, so they read as one place.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/authority.h"
#include "framework/http/http_types.h"
#include "support/result.h"
#include "support/url/url.h"

namespace vendelorbix::framework {

/// Redirects followed at most for one request.
inline constexpr int kHttpMaxRedirects = 20;

/// The request as one hop of it goes out; a redirect makes the next one.
struct HttpHop {
  support::url::Url url;
  std::string method;
  HttpHeaders headers;     // as the page set them, less what earlier hops dropped
  bool with_body = false;  // the page's body goes out on this hop
  int redirects = 0;       // redirects followed before this hop
};

/// Whether a response head is a redirect the engine follows: 301, 302, 303,
/// 307 or 308 with a Location header. Any thread.
bool http_is_redirect(long status, const HttpHeaders& headers);

/// The hop that the redirect answer (`status`, `headers`) to `hop` leads to,
/// as the fetch standard has it, or the refusal that ends the request:
/// - at most kHttpMaxRedirects are followed;
/// - the Location headers must agree, and their value is resolved against the
///   URL that answered, keeping that URL's fragment when it has none itself;
/// - a URL with a user name or password is refused (its credentials would go
///   out as Basic authorization), whether the location names them or takes
///   them over from the URL that answered; the text never shows them;
/// - the URL must pass the scope (http_check_redirect);
/// - 301 and 302 turn a POST, and 303 anything but GET and HEAD, into a GET
///   without the body and the headers that describe one (Content-Type,
///   Content-Encoding, Content-Language, Content-Location, Content-Length,
///   Transfer-Encoding); 307 and 308 repeat the request as it was;
/// - on a hop to another origin the credentials meant for the first one stay
///   behind: Authorization, Proxy-Authorization and Cookie (the cookie store
///   still adds the new origin's own cookies).
/// Pure. Any thread.
support::Result<HttpHop> http_redirect_hop(const HttpHop& hop, long status,
                                           const HttpHeaders& headers, const ScopeEntries& scope);

}  // namespace vendelorbix::framework
