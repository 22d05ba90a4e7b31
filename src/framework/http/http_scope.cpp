/*
 * Checks request and redirect URLs against the scope's allow and deny patterns. parse_pattern
 * splits a pattern text into URL components, and http_pattern_matches compares each one against
 * the same component of the URL through wildcard_match. Data URLs pass http_check_url without the
 * scope, but http_check_redirect refuses them. Other URLs must be http or https, match some allow
 * entry and match no deny entry.
 */
#include "framework/http/http_scope.h"

#include <algorithm>
#include <optional>
#include "support/ascii.h"

namespace vendelorbix::framework {
namespace {

// Components a pattern leaves out keep "*"; hostname and protocol are always set by parse_pattern.
struct UrlPattern {
  std::string protocol;
  std::string username = "*";
  std::string password = "*";
  std::string hostname;
  std::string port;  // empty: the scheme's default port only
  std::string pathname = "*";
  std::string search = "*";
  std::string hash = "*";
};

// Group and escape syntax would need a full pattern compiler; an entry using
// it is refused as a whole rather than matched in some looser way.
bool uses_unsupported_syntax(std::string_view component) {
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '\\')
      return true;
    if (c == ':' && i + 1 < component.size()) {
      const char n = component[i + 1];
      if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '_' || n == '$')
        return true;
    }
  }
  return false;
}

std::optional<UrlPattern> parse_pattern(std::string_view text) {
  UrlPattern out;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return std::nullopt;
  out.protocol = support::ascii_lower(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.hash = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto query = rest.find('?'); query != std::string_view::npos) {
    out.search = std::string(rest.substr(query + 1));
    rest = rest.substr(0, query);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // A path of "/" or none keeps pathname "*".
  if (!path.empty() && path != "/")
    out.pathname = std::string(path);

  // The last '@' ends the userinfo, so an '@' inside the user name stays part of it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    out.username = std::string(userinfo.substr(0, colon));
    out.password = colon == std::string_view::npos ? "" : std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  // A port follows the last ':' outside an IPv6 literal's brackets.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  // For "[::1]:8080" the last ':' comes after ']', so the port is "8080". For "[::1]" it comes
  // before ']', so there is no port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    out.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  if (authority.empty())
    return std::nullopt;
  out.hostname = support::ascii_lower(authority);

  for (const std::string* part : {&out.protocol, &out.username, &out.password, &out.hostname,
                                  &out.port, &out.pathname, &out.search, &out.hash}) {
    if (uses_unsupported_syntax(*part))
      return std::nullopt;
  }
  return out;
}

}  // namespace

// A pattern that fails to parse matches no URL, whether it sits in the allow list or the deny
// list.
bool http_pattern_matches(std::string_view pattern_text, const support::url::Url& url) {
  const auto pattern = parse_pattern(pattern_text);
  if (!pattern)
    return false;
  // A missing query or fragment is compared as an empty text.
  const std::string search = url.query().value_or("");
  const std::string hash = url.fragment().value_or("");
  return wildcard_match(pattern->protocol, url.scheme()) &&
         wildcard_match(pattern->username, url.username()) &&
         wildcard_match(pattern->password, url.password()) &&
         wildcard_match(pattern->hostname, url.host()) &&
         wildcard_match(pattern->port, url.port_string()) &&
         wildcard_match(pattern->pathname, url.path()) && wildcard_match(pattern->search, search) &&
         wildcard_match(pattern->hash, hash);
}

namespace {

// The allow-list check of an http or https URL.
support::Result<void> check_network_url(const ScopeEntries& entries, const support::url::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https")
    return support::err("scheme " + url.scheme() + " not supported");
  const auto matches = [&](const std::string& pattern) {
    return http_pattern_matches(pattern, url);
  };
  // An empty allow list lets nothing through; deny entries are checked only after an allow entry
  // matches.
  const bool allowed = std::any_of(entries.allow.begin(), entries.allow.end(), matches) &&
                       std::none_of(entries.deny.begin(), entries.deny.end(), matches);
  if (!allowed)
    return support::err("url not allowed on the configured scope: " + url.href());
  return support::ok();
}

}  // namespace

support::Result<HttpTarget> http_check_url(const ScopeEntries& entries, std::string_view text) {
  auto url = support::url::parse(text);
  if (!url)
    return support::err("invalid url: " + std::string(text));
  // Data URLs are returned before any scope check, so allow and deny entries never apply to them.
  if (url->scheme() == "data")
    return HttpTarget{HttpTargetKind::kData, std::move(*url)};
  if (auto checked = check_network_url(entries, *url); !checked.ok())
    return checked.error();
  return HttpTarget{HttpTargetKind::kNetwork, std::move(*url)};
}

support::Result<void> http_check_redirect(const ScopeEntries& entries,
                                          const support::url::Url& url) {
  // Refused here, before the scope, because check_network_url would only report an unsupported
  // scheme.
  if (url.scheme() == "data")
    return support::err("request failed: a redirect may not lead to a data url");
  return check_network_url(entries, url);
}

}  // namespace vendelorbix::framework
