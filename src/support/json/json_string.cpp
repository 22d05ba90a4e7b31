#include "support/json/json_string.h"

#include <optional>

#include "support/hex_digit.h"

namespace vendelorbix::support::json {
namespace {

// The code unit of a \uXXXX escape at s[i], if there is one.
std::optional<std::uint16_t> unit_at(std::string_view s, std::size_t i) {
  // Six characters are needed: the backslash, 'u' and four hex digits. A shorter tail or any
  // non-hex digit yields nothing.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u')
    return std::nullopt;
  unsigned unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hex_digit(s[k]);
    if (digit < 0)
      return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint16_t>(unit);
}

bool is_high(std::uint16_t unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}
bool is_low(std::uint16_t unit) {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

}  // namespace

std::vector<LoneSurrogate> lone_surrogates(std::string_view s) {
  std::vector<LoneSurrogate> found;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    const auto unit = unit_at(s, i);
    if (!unit) {
      i += 2;  // any other escape is two characters long
      continue;
    }
    if (is_high(*unit)) {
      const auto next = unit_at(s, i + 6);
      if (next && is_low(*next)) {
        i += 12;
        continue;
      }
      found.push_back({i, *unit});
    } else if (is_low(*unit)) {
      found.push_back({i, *unit});
    }
    i += 6;
  }
  return found;
}

std::string escape_text(std::uint16_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out.push_back(kHex[(unit >> shift) & 0xf]);
  return out;
}

}  // namespace vendelorbix::support::json
