#pragma once

#include "support/utf8.h"  // utf8_lossy

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendelorbix::support::url {

// Which characters a component escapes on output. kFragment and kQuery each add to kC0Control,
// kSpecialQuery and kPath each add to kQuery, and from kPath on each set adds to the one before.
enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kFormUrlencoded,
};

// True when the code point must be written as percent-escapes of its UTF-8 bytes.
bool in_encode_set(char32_t c, EncodeSet set);

// Appends c as UTF-8, percent-escaping each byte when c belongs to the set.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);

// Appends c as UTF-8 without escaping.
void append_utf8(std::string& out, char32_t c);

// Decodes UTF-8 into code points; every maximal invalid subsequence becomes one U+FFFD and a
// leading byte order mark is kept as U+FEFF.
std::u32string decode_utf8(std::string_view bytes);

// Replaces each "%" followed by two hex digits with that byte; everything else is copied. The
// result is bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view input);

// Name/value pairs of an application/x-www-form-urlencoded body, in order. Pieces between "&"
// that are empty are skipped, "+" reads as a space, escapes are decoded, and bytes that are not
// valid UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace vendelorbix::support::url
