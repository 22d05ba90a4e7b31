/*
 * Decides which authorize URL sign-in may hand to the browser. authorize_origins splits the
 * configuration's connect-src directive on spaces, and from_connect_src reduces those sources to
 * at most one HTTPS origin that has a matching WSS source. check_authorize_url parses the
 * candidate URL and answers its serialisation only when it has that origin, no credentials or
 * fragment, the fixed authorize path and a query that query_allowed accepts. The helpers in the
 * anonymous namespace hold the rules for each parameter's value.
 */
#include "desktop_oauth/authorize_policy.h"

#include <algorithm>
#include <array>

#include "support/url/encoding.h"
#include "support/url/url.h"

namespace vendelorbix::desktop_oauth {
namespace {

namespace url = support::url;

// Compared to the parsed URL's path exactly, so a trailing slash or any other path is refused.
constexpr std::string_view kAuthorizePath = "/auth/v1/authorize";
// Inclusive length bounds for code_challenge: a 43-character value of letters, digits, '-' and '_'
// passes, while 42 or 129 characters fail.
constexpr std::size_t kMinChallenge = 43;
constexpr std::size_t kMaxChallenge = 128;
// Longest scopes value accepted, counted on the value as parse_form_urlencoded returns it.
constexpr std::size_t kMaxScopes = 64;

std::string_view trim_ascii_white_space(std::string_view s) {
  constexpr std::string_view kWhite = " \t\n\f\r";
  const std::size_t begin = s.find_first_not_of(kWhite);
  if (begin == std::string_view::npos)
    return {};
  // find_last_not_of cannot return npos here because begin already found a non-white character;
  // for " ab " begin is 1 and last is 2, so the length is 2.
  return s.substr(begin, s.find_last_not_of(kWhite) - begin + 1);
}

bool is_challenge_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_scopes_char(char c) {
  return (c >= 'a' && c <= 'z') || c == ' ';
}

template <class Pred>
bool all_of_length(std::string_view s, std::size_t min, std::size_t max, Pred pred) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), pred);
}

// The query names the policy knows, each allowed once.
enum class Param { kProvider, kRedirectTo, kCodeChallenge, kCodeChallengeMethod, kScopes, kCount };

// Matches exact, case-sensitive names only; any other name, such as "Provider", makes
// query_allowed refuse the whole URL.
std::optional<Param> param_named(std::string_view name) {
  if (name == "provider")
    return Param::kProvider;
  if (name == "redirect_to")
    return Param::kRedirectTo;
  if (name == "code_challenge")
    return Param::kCodeChallenge;
  if (name == "code_challenge_method")
    return Param::kCodeChallengeMethod;
  if (name == "scopes")
    return Param::kScopes;
  return std::nullopt;
}

bool value_allowed(Param param, std::string_view value, std::string_view redirect_to) {
  switch (param) {
    case Param::kProvider:
      return value == "apple" || value == "google";
    case Param::kRedirectTo:
      // The redirect must equal the pending attempt's own redirect_to character for character,
      // which ties the URL to that attempt's loopback port and id.
      return value == redirect_to;
    case Param::kCodeChallenge:
      return all_of_length(value, kMinChallenge, kMaxChallenge, is_challenge_char);
    case Param::kCodeChallengeMethod:
      return value == "s256";
    case Param::kScopes:
      return all_of_length(value, 1, kMaxScopes, is_scopes_char);
    // kCount only sizes the seen array and is never a real parameter, so it falls through to
    // refusal.
    case Param::kCount:
      break;
  }
  return false;
}

bool query_allowed(const std::optional<std::string>& query, std::string_view redirect_to) {
  // Holds one flag per Param, indexed by enum value, and all start false, so an absent query
  // leaves the required ones unset and is refused.
  std::array<bool, static_cast<std::size_t>(Param::kCount)> seen{};
  if (query) {
    for (const auto& [name, value] : url::parse_form_urlencoded(*query)) {
      const std::optional<Param> param = param_named(name);
      if (!param)
        return false;
      bool& was_seen = seen[static_cast<std::size_t>(*param)];
      // A second occurrence is refused even when both values are valid, as in
      // provider=google&provider=google.
      if (was_seen || !value_allowed(*param, value, redirect_to))
        return false;
      was_seen = true;
    }
  }
  // Everything but the scopes is required.
  return seen[static_cast<std::size_t>(Param::kProvider)] &&
         seen[static_cast<std::size_t>(Param::kRedirectTo)] &&
         seen[static_cast<std::size_t>(Param::kCodeChallenge)] &&
         seen[static_cast<std::size_t>(Param::kCodeChallengeMethod)];
}

}  // namespace

AuthorizeOrigins AuthorizeOrigins::from_connect_src(const std::vector<std::string>& sources) {
  // Only bare origins survive: keywords and scheme-only sources do not parse
  // to a URL with the path "/" and no query.
  std::vector<url::Url> kept;
  for (const std::string& source : sources) {
    std::optional<url::Url> parsed = url::parse(trim_ascii_white_space(source));
    if (parsed && parsed->path() == "/" && !parsed->query())
      kept.push_back(std::move(*parsed));
  }
  std::vector<std::string> candidates;
  for (const url::Url& https : kept) {
    if (https.scheme() != "https" || !https.has_host())
      continue;
    const bool has_twin = std::any_of(kept.begin(), kept.end(), [&](const url::Url& wss) {
      return wss.scheme() == "wss" && wss.has_host() && wss.host() == https.host() &&
             wss.port() == https.port();
    });
    if (has_twin)
      candidates.push_back(https.origin());
  }
  // Sorting and then unique collapses an origin listed twice into one entry. Two different origins
  // that both have twins still give none.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() != 1)
    return {};
  return {std::move(candidates.front())};
}

AuthorizeOrigins authorize_origins(const framework::AppConfig& config) {
  std::vector<std::string> sources;
  // Without a connect-src entry, sources stays empty, no origin is found, and every authorize URL
  // is refused.
  if (const auto it = config.security.csp.find("connect-src"); it != config.security.csp.end()) {
    const std::string_view text = it->second;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t space = text.find(' ', pos);
      // Each space splits off a source, so two spaces in a row give an empty source. When space is
      // npos, substr takes the rest, which keeps the last source.
      sources.emplace_back(text.substr(pos, space - pos));
      if (space == std::string_view::npos)
        break;
      pos = space + 1;
    }
  }
  return AuthorizeOrigins::from_connect_src(sources);
}

std::optional<std::string> check_authorize_url(std::string_view url_text,
                                               std::string_view redirect_to,
                                               const AuthorizeOrigins& origins) {
  const std::optional<url::Url> parsed = url::parse(url_text);
  if (!parsed || !parsed->has_host())
    return std::nullopt;
  // Comparing origin strings also ties scheme and port. With no singled-out origin, every URL
  // stops here.
  if (parsed->scheme() != "https" || !origins.origin || parsed->origin() != *origins.origin)
    return std::nullopt;
  if (!parsed->username().empty() || !parsed->password().empty())
    return std::nullopt;
  if (parsed->fragment())
    return std::nullopt;
  if (parsed->path() != kAuthorizePath)
    return std::nullopt;
  if (!query_allowed(parsed->query(), redirect_to))
    return std::nullopt;
  std::string serialised = parsed->serialize();
  // The text goes into a Location header and the browser's address bar: only
  // printable ASCII without spaces.
  if (!std::all_of(serialised.begin(), serialised.end(),
                   [](char c) { return c >= 0x21 && c <= 0x7E; }))
    return std::nullopt;
  return serialised;
}

}  // namespace vendelorbix::desktop_oauth
