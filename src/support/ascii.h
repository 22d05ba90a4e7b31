#pragma once

#include <string>
#include <string_view>

namespace vendelorbix::support {

/// The text with ASCII A-Z turned to a-z; every other byte unchanged. Any
/// thread.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vendelorbix::support
