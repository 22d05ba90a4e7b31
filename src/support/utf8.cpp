/*
 * Checks and repairs UTF-8 byte strings. The helper looks at the sequence at a position and
 * reports either its valid length or the span of the maximal invalid subpart. is_valid_utf8 walks
 * the input with it and stops at the first invalid sequence. utf8_lossy returns valid input
 * unchanged; otherwise it copies valid sequences and writes one U+FFFD for each invalid subpart.
 */
#include "support/utf8.h"

#include <cstdint>

namespace vendelorbix::support {
namespace {

// Length of the valid sequence starting at i, or 0 with `consumed` set to the
// length of the maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80)
    return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    // Narrowing the second-byte range after E0, F0, ED and F4 rejects overlong forms, surrogates
    // and code points above U+10FFFF.
    need = 2;
    if (b0 == 0xe0)
      lo = 0xa0;
    if (b0 == 0xed)
      hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0)
      lo = 0x90;
    if (b0 == 0xf4)
      hi = 0x8f;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size())
      break;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xbf;
    if (b < l || b > h)
      break;
  }
  if (k == need + 1)
    return need + 1;
  // For example, with "E2 82" at the end of input, the second byte passes and the input ends at
  // k=2, so both bytes become one U+FFFD. With "E0 80", 0x80 is below 0xa0, so consumed is 1 and
  // each byte is replaced separately.
  consumed = k;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes))
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace vendelorbix::support
