/*
 * Turns the host part of a URL into its serialized form, choosing the kind of parse in parse_host.
 * Bracketed input goes to parse_ipv6, which fills eight 16-bit pieces and prints them with zero
 * compression. Non-special schemes get parse_opaque_host, which only checks and escapes. Domains
 * are first percent-decoded and then mapped to ASCII by domain_to_ascii. That step goes through
 * the shared Uts46 processor only when needs_idna finds that plain lower-casing could give a
 * different answer. The result is read again as IPv4 when ends_in_a_number holds.
 */
#include "support/url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include "support/hex_digit.h"
#include "support/url/encoding.h"

namespace vendelorbix::support::url {
namespace {

// Refused anywhere in an opaque host; through is_forbidden_domain_code_point, also refused in a
// domain.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  // Domains also refuse all C0 controls, '%' and DEL. In parse_host, a '%' survives
  // percent-decoding only when it came from "%25" or was not followed by two hex digits.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

std::vector<std::string_view> split_dots(std::string_view s) {
  // Always returns at least one part. "a..b." gives "a", "", "b" and "", and an empty string gives
  // one empty part.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x" prefix). Values
// saturate just above 2^32 so any range check made by the caller still fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) {
    return std::nullopt;
  }
  // "0x" picks hex, and a leading 0 on a longer part picks octal, so "010" is 8 and "09" fails. A
  // lone "0" stays decimal, and "0x" with no digits after it reads as 0.
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Capping at 2^33 also keeps value * 16 far from overflowing 64 bits.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_digit(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) {
      return std::nullopt;
    }
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kCap) {
      value = kCap;
    }
  }
  return value;
}

// Whether a domain must be read as IPv4: its last non-empty label is all digits or a valid
// number in one of the IPv4 forms.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // A single trailing dot is ignored, as in "1.2.3.4.". An empty domain never counts as a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) {
      all_digits = all_digits && is_ascii_digit(c);
    }
    if (all_digits) {
      return true;
    }
  }
  // Non-decimal forms such as "0x1f" also count. "com" does not, because 'c' is not a decimal
  // digit.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  // One trailing empty part is dropped; any other empty part fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return std::nullopt;
  }
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = parse_ipv4_number(parts[i]);
    if (!n) {
      return std::nullopt;
    }
    numbers[i] = *n;
  }
  // Every part except the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  const std::uint64_t last = numbers[parts.size() - 1];
  // The last part fills all remaining bytes. With 3 parts it must be below 2^16; with 1 part,
  // below 2^32.
  if (last >= (std::uint64_t{1} << (8 * (5 - parts.size())))) {
    return std::nullopt;
  }
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) {
      out.push_back('.');
    }
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Positions past the end read as '\0', which matches no character tested below, so lookahead
  // needs no bounds checks.
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const std::size_t end = input.size();

  // A leading ':' must be "::". The compressed run takes at least one piece, which is why compress
  // is set after piece advances.
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return std::nullopt;
    }
    p += 2;
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) {
      return std::nullopt;
    }
    if (input[p] == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++p;
      // In "1::2", the 1 fills piece 0, this ':' makes piece 1 the start of the zero run, and the
      // 2 lands in piece 2.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make a piece. A fifth leaves p on a hex digit, which fails at the
    // separator check below.
    while (length < 4 && p < end && hex_digit(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(input[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // Embedded IPv4 in the last two pieces.
      if (length == 0 || piece > 6) {
        return std::nullopt;
      }
      // The digits just read were the first IPv4 number, so the pointer goes back to read them
      // again in decimal.
      p -= length;
      int numbers_seen = 0;
      while (p < end) {
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) {
          return std::nullopt;
        }
        std::optional<unsigned> ipv4_piece;
        while (p < end && is_ascii_digit(input[p])) {
          const unsigned digit = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) {
            return std::nullopt;
          }
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      break;
    }
    // A ':' must be followed by more input, and any other character after the digits fails.
    if (at(p) == ':') {
      ++p;
      if (p >= end) {
        return std::nullopt;
      }
    } else if (p < end) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, leaving zeros in the gap. "1::2" ends with
    // piece 3 and compress 2, so one swap moves the 2 into piece 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> zeros_at;
  // Starting at 1 means only runs of two or more zeros are compressed. The strict '>' keeps the
  // first of equal runs, so 2001:db8:0:0:1:0:0:1 prints as "[2001:db8::1:0:0:1]".
  std::size_t zeros_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) {
      ++j;
    }
    if (j - i > zeros_len) {
      zeros_at = i;
      zeros_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (zeros_at && i == *zeros_at) {
      // The piece before the run already wrote its ':', so a run in the middle adds one more and a
      // run at the start adds two. An all-zero address prints as "[::]".
      out += i == 0 ? "::" : ":";
      i += zeros_len - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (static_cast<unsigned>(address[i]) >> shift) & 0xFu;
      // Leading zero nibbles are dropped, but the last nibble always prints, so a zero piece shows
      // as "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) {
      out.push_back(':');
    }
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  // Escaping with the C0 control set turns non-ASCII text into percent-escapes of its UTF-8 bytes,
  // while '%' and other printable ASCII stay as they are.
  for (char32_t c : decode_utf8(input)) {
    if (is_forbidden_host_code_point(c)) {
      return std::nullopt;
    }
    append_percent_encoded(out, c, EncodeSet::kC0Control);
  }
  return out;
}

// The IDNA processor is immutable after creation, so one instance serves every thread.
class Uts46 {
 public:
  Uts46() {
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                             UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    // If ICU cannot create the processor, idna_ stays null and every to_ascii call fails. Any
    // domain that needs IDNA is then refused.
    idna_ = uidna_openUTS46(options, &status);
    if (U_FAILURE(status)) {
      idna_ = nullptr;
    }
  }
  ~Uts46() {
    if (idna_ != nullptr) {
      uidna_close(idna_);
    }
  }
  Uts46(const Uts46&) = delete;
  Uts46& operator=(const Uts46&) = delete;

  std::optional<std::string> to_ascii(std::string_view domain) const {
    // The size limit keeps the int32_t casts and the buffer sizing below from overflowing.
    if (idna_ == nullptr || domain.size() > INT32_MAX / 4) {
      return std::nullopt;
    }
    // Hyphen placement and DNS lengths are not checked for URLs.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna_, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
      // On overflow, ICU reports the length it needs; the buffer is resized with one spare byte
      // and the call is made once more. A second overflow ends the loop with nullopt.
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        continue;
      }
      // Any error bit outside kIgnored refuses the domain, for example one from the BIDI or
      // CONTEXTJ checks enabled in the constructor.
      if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
        return std::nullopt;
      }
      out.resize(static_cast<std::size_t>(length));
      // ICU reports a decoded label that begins with "xn--" only as a hyphen in positions 3
      // and 4, which is otherwise allowed here; UTS #46 refuses it even without hyphen checks.
      if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && has_label_decoding_to_ace_prefix(out)) {
        return std::nullopt;
      }
      return out;
    }
    return std::nullopt;
  }

 private:
  // Whether a Punycode label of the ASCII result decodes to a label that again begins with
  // "xn--". A label that cannot be decoded counts as one: it is refused either way.
  bool has_label_decoding_to_ace_prefix(std::string_view ascii) const {
    for (std::string_view label : split_dots(ascii)) {
      if (!label.starts_with("xn--")) {
        continue;
      }
      if (label.size() > INT32_MAX / 4 - 16) {
        return true;
      }
      // Every decoded code point comes from at least one ASCII character and takes at most
      // four bytes in UTF-8.
      std::string decoded(label.size() * 4 + 16, '\0');
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length = uidna_labelToUnicodeUTF8(
          idna_, label.data(), static_cast<int32_t>(label.size()), decoded.data(),
          static_cast<int32_t>(decoded.size()), &info, &status);
      if (U_FAILURE(status) ||
          std::string_view(decoded.data(), static_cast<std::size_t>(length)).starts_with("xn--")) {
        return true;
      }
    }
    return false;
  }

  UIDNA* idna_ = nullptr;
};

// ASCII input without any Punycode label maps to its lower-case form under UTS #46, so ICU is
// only asked when the result could differ.
bool needs_idna(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return true;
    }
  }
  // A label starting with "xn--" in any case goes to ICU so its Punycode gets checked. "XN--abc"
  // needs ICU, while "Example.COM" just becomes "example.com".
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
        (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::optional<std::string> result;
  if (needs_idna(domain)) {
    // Created on the first call that needs it. Static local initialization runs once, even with
    // concurrent callers.
    static const Uts46 uts46;
    result = uts46.to_ascii(domain);
    if (!result) {
      return std::nullopt;
    }
  } else {
    result.emplace(domain);
    for (char& c : *result) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  // An empty domain, including an empty result from ICU, is not a host.
  if (result->empty()) {
    return std::nullopt;
  }
  // Checked on the ASCII result, so both branches refuse, for example, a space, '<' or '%'.
  for (char c : *result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return result;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone, or a bracket that is never closed, fails. The brackets are stripped here, and
    // parse_ipv6 writes them back into its output.
    if (input.size() < 2 || input.back() != ']') {
      return std::nullopt;
    }
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    return parse_opaque_host(input);
  }
  // Special hosts are percent-decoded first, so "ex%41mple" and "exAmple" give the same domain.
  // utf8_lossy then makes the decoded bytes valid UTF-8.
  const std::string domain = utf8_lossy(percent_decode(input));
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) {
    return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    return parse_ipv4(*ascii);
  }
  return ascii;
}

}  // namespace vendelorbix::support::url
