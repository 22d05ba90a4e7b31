/*
 * Checks a URL against a scope's patterns: it passes only when some allow pattern matches it and
 * no deny pattern does, otherwise it answers a refusal text.
 */
#include "framework/opener_scope.h"

#include <algorithm>

namespace vendelorbix::framework {

support::Result<void> opener_allows(const ScopeEntries& entries, std::string_view url) {
  const auto matches = [&](const std::string& pattern) { return wildcard_match(pattern, url); };
  // With no allow entries any_of is false, so an empty scope refuses every URL; a matching deny
  // entry outweighs every allow match.
  const bool allowed = std::any_of(entries.allow.begin(), entries.allow.end(), matches) &&
                       std::none_of(entries.deny.begin(), entries.deny.end(), matches);
  if (!allowed)
    return support::err("Not allowed to open url " + std::string(url));
  return support::ok();
}

}  // namespace vendelorbix::framework
