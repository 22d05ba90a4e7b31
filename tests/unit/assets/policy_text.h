#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vendelorbix::testing_assets {

/// Splits a served policy ("name sources; name sources") back into a map.
inline std::map<std::string, std::string> parse_policy(std::string_view text) {
  std::map<std::string, std::string> policy;
  while (!text.empty()) {
    const std::size_t end = text.find("; ");
    const std::string_view directive = text.substr(0, end);
    const std::size_t space = directive.find(' ');
    policy[std::string(directive.substr(0, space))] =
        space == std::string_view::npos ? "" : std::string(directive.substr(space + 1));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 2);
  }
  return policy;
}

/// The sources of one directive's text, split at single spaces.
inline std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> sources;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    sources.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos)
      break;
    text.remove_prefix(space + 1);
  }
  return sources;
}

}  // namespace vendelorbix::testing_assets
