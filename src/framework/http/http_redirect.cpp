/*
 * Decides whether a response head is a redirect the engine follows and, if so, builds the next hop
 * from the current one. http_redirect_hop works in a fixed order: hop limit, agreeing Location
 * headers, resolving against the answering URL, refusing credentials, the scope check, then
 * rewriting the method and dropping headers. Each hop is a fresh copy, so the caller's hop is
 * never changed and redirects grows by one per hop.
 */
#include "framework/http/http_redirect.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "framework/http/http_scope.h"

namespace vendelorbix::framework {
namespace {

// Only these five codes count, so a 300, 304 or 305 with a Location is never followed.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void drop_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [names](const auto& header) {
    return std::any_of(names.begin(), names.end(), [&header](std::string_view name) {
      return http_same_header_name(header.first, name);
    });
  });
}

}  // namespace

bool http_is_redirect(long status, const HttpHeaders& headers) {
  return is_redirect_status(status) &&
         std::any_of(headers.begin(), headers.end(), [](const auto& header) {
           return http_same_header_name(header.first, "location");
         });
}

support::Result<HttpHop> http_redirect_hop(const HttpHop& hop, long status,
                                           const HttpHeaders& headers, const ScopeEntries& scope) {
  // redirects counts the hops already followed, so the hop that has followed 20 is refused and at
  // most 20 redirects happen.
  if (hop.redirects >= kHttpMaxRedirects) {
    return support::err("request failed: too many redirects (at most " +
                        std::to_string(kHttpMaxRedirects) + " are followed)");
  }
  std::optional<std::string_view> location;
  for (const auto& [name, value] : headers) {
    if (!http_same_header_name(name, "location"))
      continue;
    // Repeated Location headers with one value pass; only differing values refuse. With none, an
    // empty text is parsed against hop.url.
    if (location && *location != value)
      return support::err("request failed: the redirect names more than one location");
    location = value;
  }
  auto url = support::url::parse(location.value_or(""), &hop.url);
  // The fragment carries over only when the location has none: a hop to /a#x redirected to /b goes
  // to /b#x.
  if (url && !url->fragment() && hop.url.fragment())
    url = support::url::parse(url->href() + "#" + *hop.url.fragment());
  if (!url)
    return support::err("request failed: the redirect location is not a valid url");
  // Checked before the scope, whose refusal would show the password.
  if (!url->username().empty() || !url->password().empty()) {
    return support::err("request failed: redirect to a URL with credentials: " +
                        http_url_without_credentials(*url));
  }
  if (auto allowed = http_check_redirect(scope, *url); !allowed.ok())
    return allowed.error();

  HttpHop next{std::move(*url), hop.method, hop.headers, hop.with_body, hop.redirects + 1};
  // A 303 answer to PUT becomes a GET, but a 307 or 308 answer to POST keeps POST and its body.
  if (((status == 301 || status == 302) && hop.method == "POST") ||
      (status == 303 && hop.method != "GET" && hop.method != "HEAD")) {
    next.method = "GET";
    next.with_body = false;
    // A length or coding left behind would announce a body that never comes.
    drop_headers(next.headers, {"content-encoding", "content-language", "content-location",
                                "content-type", "content-length", "transfer-encoding"});
  }
  // Compared against the URL that answered this hop, so a cross-origin hop strips these headers
  // for every later hop too.
  if (next.url.origin() != hop.url.origin())
    drop_headers(next.headers, {"authorization", "proxy-authorization", "cookie"});
  return next;
}

}  // namespace vendelorbix::framework
