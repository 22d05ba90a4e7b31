/*
 * Decides whether a page call may run and which scope entries then apply. resolve refuses the call
 * when any deny grant matches, otherwise it keeps the allow grants that match the caller.
 * scope_entries turns those kept grants into allow and deny URL lists and adds the facility's
 * global ones.
 */
#include "framework/authority.h"

namespace vendelorbix::framework {

// When the text stops matching after a '*', the star takes one more text character and matching
// resumes just past it. Example: "a*c" on "abbc" marks the star at t=1, fails on 'b' twice,
// reaches t=3, and 'c' ends the pattern.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with back-tracking to the last '*': linear in practice and
  // never recursive, so hostile patterns cannot blow the stack.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Trailing stars match an empty rest, so "ab*" matches "ab".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

namespace {

bool grant_matches(const CommandGrant& grant, std::string_view window, std::string_view webview,
                   Origin origin, std::string_view url) {
  // A local grant admits only local calls; a remote grant admits only remote calls whose URL
  // matches its pattern.
  const bool context_ok =
      grant.context == Origin::kLocal
          ? origin == Origin::kLocal
          : origin == Origin::kRemote && wildcard_match(grant.remote_url_pattern, url);
  if (!context_ok)
    return false;
  // One hit in either list is enough; a grant with both lists empty matches nothing.
  for (const auto& pattern : grant.window_patterns) {
    if (wildcard_match(pattern, window))
      return true;
  }
  for (const auto& pattern : grant.webview_patterns) {
    if (wildcard_match(pattern, webview))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<CommandGrant>> CommandAuthority::resolve(std::string_view command,
                                                                   std::string_view window_label,
                                                                   std::string_view webview_label,
                                                                   Origin origin,
                                                                   std::string_view url) const {
  // A matching deny grant refuses the call even when an allow grant would also match.
  if (const auto it = denied.find(std::string(command)); it != denied.end()) {
    for (const auto& grant : it->second) {
      if (grant_matches(grant, window_label, webview_label, origin, url))
        return std::nullopt;
    }
  }
  const auto it = allowed.find(std::string(command));
  if (it == allowed.end())
    return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& grant : it->second) {
    if (grant_matches(grant, window_label, webview_label, origin, url))
      kept.push_back(grant);
  }
  // A known command whose grants all miss is refused just like an unlisted one.
  if (kept.empty())
    return std::nullopt;
  return kept;
}

ScopeEntries CommandAuthority::scope_entries(const std::vector<CommandGrant>& grants,
                                             std::string_view facility) const {
  ScopeEntries out;
  for (const auto& grant : grants) {
    if (!grant.scope)
      continue;
    // A grant without a scope, or with an unknown scope id, adds nothing, and duplicate entries
    // are kept.
    if (const auto it = scopes.find(*grant.scope); it != scopes.end()) {
      out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
      out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
    }
  }
  if (const auto it = global_scopes.find(std::string(facility)); it != global_scopes.end()) {
    out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
    out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
  }
  return out;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace vendelorbix::framework
