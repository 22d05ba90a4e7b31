/*
 * Percent-encoding and percent-decoding for URL components, plus the UTF-8 conversions they rest
 * on. in_encode_set decides, per code point and set, whether a code point must be escaped.
 * append_percent_encoded then writes it raw, or as %XX escapes of the UTF-8 bytes from
 * append_utf8. decode_utf8 turns input bytes into code points, putting U+FFFD in place of bad
 * sequences. percent_decode undoes escapes to raw bytes, and parse_form_urlencoded combines both
 * to read form bodies.
 */
#include "support/url/encoding.h"

#include "support/hex_digit.h"

namespace vendelorbix::support::url {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Upper-case hex, so byte 0xC3 becomes "%C3".
void append_escaped_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

}  // namespace

bool in_encode_set(char32_t c, EncodeSet set) {
  // Controls, DEL and every non-ASCII code point belong to all sets. The single-byte cast in
  // append_percent_encoded relies on this.
  if (c < 0x20 || c > 0x7E) {
    return true;
  }
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == '\'' || in_encode_set(c, EncodeSet::kQuery);
    case EncodeSet::kPath:
      return c == '?' || c == '^' || c == '`' || c == '{' || c == '}' ||
             in_encode_set(c, EncodeSet::kQuery);
    case EncodeSet::kUserinfo:
      // The range '[' to '^' covers '[', backslash, ']' and '^'.
      return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|' || in_encode_set(c, EncodeSet::kPath);
    case EncodeSet::kComponent:
      return (c >= '$' && c <= '&') || c == '+' || c == ',' ||
             in_encode_set(c, EncodeSet::kUserinfo);
    case EncodeSet::kFormUrlencoded:
      return c == '!' || (c >= '\'' && c <= ')') || c == '~' ||
             in_encode_set(c, EncodeSet::kComponent);
  }
  // Reached only for a value outside the enumerators; such a set escapes everything.
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Picks the shortest UTF-8 form by range. For U+00E9 this gives 0xC0|3 = 0xC3 and then 0x80|0x29
  // = 0xA9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // An escaped code point is expanded to UTF-8 first, so é is written as "%C3%A9".
  std::string bytes;
  append_utf8(bytes, c);
  for (char b : bytes) {
    append_escaped_byte(out, static_cast<unsigned char>(b));
  }
}

std::u32string decode_utf8(std::string_view bytes) {
  // The decoder keeps the allowed range of the next continuation byte, so that overlong forms,
  // surrogates and values above U+10FFFF are cut off at the first byte that makes them so; the
  // offending byte is then read again as the start of a new sequence.
  std::u32string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    // Between sequences, ASCII is copied as is. C2-DF, E0-EF and F0-F4 start two-, three- and
    // four-byte sequences. Every other byte (80-BF, C0, C1, F5-FF) becomes one U+FFFD.
    if (needed == 0) {
      if (b < 0x80) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // E0 and F0 raise the lower bound of the next byte to exclude overlong forms. ED lowers
        // its upper bound to exclude surrogates, and F4 lowers it to stay within U+10FFFF.
        lower = b == 0xE0 ? 0xA0 : 0x80;
        upper = b == 0xED ? 0x9F : 0xBF;
        needed = 2;
        code_point = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        lower = b == 0xF0 ? 0x90 : 0x80;
        upper = b == 0xF4 ? 0x8F : 0xBF;
        needed = 3;
        code_point = b & 0x7;
      } else {
        out.push_back(kReplacement);
      }
      continue;
    }
    // E0 80 fails here because 80 is below A0. One U+FFFD is written, and the 80 is then read
    // again as a lead byte, giving a second U+FFFD.
    if (b < lower || b > upper) {
      code_point = 0;
      needed = 0;
      seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(kReplacement);
      --i;
      continue;
    }
    // Only the first continuation byte has the narrowed range; later ones accept the full 80-BF.
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(code_point);
      code_point = 0;
      needed = 0;
      seen = 0;
    }
  }
  // A sequence cut short by the end of input becomes one U+FFFD.
  if (needed != 0) {
    out.push_back(kReplacement);
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Both hex digits must be present and valid. A "%4" at the end, or "%zz", is copied literally.
    if (input[i] == '%' && i + 2 < input.size() && hex_digit(input[i + 1]) >= 0 &&
        hex_digit(input[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(input[i + 1]) * 16 + hex_digit(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  // '+' becomes a space before unescaping, so an encoded "%2B" still decodes to '+'.
  auto decode = [](std::string_view raw) {
    std::string spaced(raw);
    for (char& c : spaced) {
      if (c == '+') {
        c = ' ';
      }
    }
    return utf8_lossy(percent_decode(spaced));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    // Empty pieces from "&&", or from a leading or trailing '&', produce no pair.
    if (piece.empty()) {
      continue;
    }
    // Only the first '=' splits the piece, so "a=b=c" gives name "a" and value "b=c".
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), std::string());
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace vendelorbix::support::url
