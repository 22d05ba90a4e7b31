#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke.h"

namespace vendelorbix::framework {

/// One grant of a command: where it may come from and which scope applies.
struct CommandGrant {
  Origin context = Origin::kLocal;
  std::string remote_url_pattern;            // only for kRemote
  std::vector<std::string> window_patterns;  // '*' matches any run
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope;
};

/// A scope's entries: the `url` value of each allow and deny entry.
struct ScopeEntries {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

/// The command authority: built once as data, read-only afterwards, so it is
/// safe to read from any thread.
struct CommandAuthority {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, ScopeEntries> scopes;
  std::map<std::string, ScopeEntries> global_scopes;  // by facility name
  bool has_app_manifest = false;

  /// The access question: the grants that admit this call, or nothing when it
  /// is refused.
  std::optional<std::vector<CommandGrant>> resolve(std::string_view command,
                                                   std::string_view window_label,
                                                   std::string_view webview_label, Origin origin,
                                                   std::string_view url) const;

  /// The scope question: the entries of the kept grants' scopes together with
  /// the facility's global entries.
  ScopeEntries scope_entries(const std::vector<CommandGrant>& grants,
                             std::string_view facility) const;
};

/// Wildcard match: '*' stands for any run of characters; everything else
/// matches exactly, case counts.
bool wildcard_match(std::string_view pattern, std::string_view text);

/// The refusal text of the gate: "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view command);
/// The refusal for a command no handler knows: "Command <name> not found".
std::string not_found_text(std::string_view command);

}  // namespace vendelorbix::framework
