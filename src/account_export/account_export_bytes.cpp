#include "account_export/account_export_bytes.h"

#include <algorithm>
#include <optional>

#include "framework/command_args.h"

namespace vendelorbix::account_export {
namespace sj = simdjson;
namespace {

constexpr std::string_view kExpectedArray = "a bounded account export byte array";

support::Error invalid() {
  return support::err(std::string(kAccountExportInvalid));
}

support::Error wrong_type(std::string_view unexpected, std::string_view expected) {
  std::string reason = "invalid type: ";
  reason += unexpected;
  reason += ", expected ";
  reason += expected;
  return support::err(std::move(reason));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool ends_scalar(char c) {
  return is_space(c) || c == ',' || c == ']' || c == '}' || c == ':';
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i]))
    ++i;
  return i;
}

// The end of the string that starts at s[i] (just past its closing quote).
std::optional<std::size_t> skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The end of the value that starts at s[i]. Only follows the structure
// (strings, bracket nesting, scalar extent); what the value says is judged
// elsewhere.
std::optional<std::size_t> skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size())
    return std::nullopt;
  if (s[i] == '"')
    return skip_string(s, i);
  if (s[i] == '[' || s[i] == '{') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        const auto end = skip_string(s, i);
        if (!end)
          return std::nullopt;
        i = *end;
        continue;
      }
      if (c == '[' || c == '{')
        ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0)
          return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  const std::size_t start = i;
  while (i < s.size() && !ends_scalar(s[i]))
    ++i;
  if (i == start)
    return std::nullopt;
  return i;
}

std::string structure_error() {
  return sj::error_message(sj::TAPE_ERROR);
}

// What simdjson says about one element's text, for the refusal of an element
// that is not a byte. Parsed on its own, so it costs nothing on the way that
// accepts.
std::string describe_element(std::string_view token) {
  std::string wrapped;
  wrapped.reserve(token.size() + 2);
  wrapped += '[';
  wrapped += token;
  wrapped += ']';
  sj::padded_string json(wrapped);
  sj::ondemand::parser parser;
  sj::ondemand::document doc;
  sj::ondemand::array array;
  if (auto error = parser.iterate(json).get(doc))
    return sj::error_message(error);
  if (auto error = doc.get_array().get(array))
    return sj::error_message(error);
  for (auto element : array) {
    sj::ondemand::value value;
    if (auto error = element.get(value))
      return sj::error_message(error);
    return framework::describe_unexpected(value);
  }
  return structure_error();
}

// The verdict on one element, given the text of its JSON token.
support::Result<std::uint8_t> read_element(std::string_view token) {
  while (!token.empty() && is_space(token.back()))
    token.remove_suffix(1);
  if (token.empty())
    return support::err(structure_error());
  switch (token.front()) {
    case '"':
      return invalid();
    case '[':
      return wrong_type("sequence", kAccountExportInvalid);
    case '{':
      return wrong_type("map", kAccountExportInvalid);
    default:
      break;
  }
  if (token == "true" || token == "false" || token == "null") {
    return wrong_type(describe_element(token), kAccountExportInvalid);
  }
  // The JSON number grammar, to tell integers from numbers with a fraction
  // or an exponent and both from text that is no number at all.
  std::size_t i = 0;
  const bool negative = token[i] == '-';
  if (negative)
    ++i;
  const std::size_t digits_start = i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else {
    while (i < token.size() && is_digit(token[i]))
      ++i;
  }
  const std::size_t digits_end = i;
  bool integer = true;
  bool well_formed = digits_end > digits_start;
  if (well_formed && i < token.size() && token[i] == '.') {
    integer = false;
    const std::size_t start = ++i;
    while (i < token.size() && is_digit(token[i]))
      ++i;
    well_formed = i > start;
  }
  if (well_formed && i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    integer = false;
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
      ++i;
    const std::size_t start = i;
    while (i < token.size() && is_digit(token[i]))
      ++i;
    well_formed = i > start;
  }
  if (!well_formed || i != token.size())
    return support::err(describe_element(token));
  if (!integer)
    return wrong_type(describe_element(token), kAccountExportInvalid);

  const std::string_view digits = token.substr(digits_start, digits_end - digits_start);
  if (digits == "0")
    return std::uint8_t{0};  // "-0" is zero too
  if (negative || digits.size() > 3)
    return invalid();
  unsigned value = 0;
  for (const char c : digits)
    value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 255)
    return invalid();
  return static_cast<std::uint8_t>(value);
}

// A byte array written the plain way, as a page's JSON.stringify writes it:
// elements of one to three digits without leading zeros, 0-255, at most the
// limit, with optional blanks around them. Answers the bytes and the end of the
// array in s (just past its "]"), or nothing for anything else, which the
// general reader then judges. One pass, so the lift below finds the array's
// end and its bytes at once.
struct PlainByteArray {
  AccountExportBytes bytes;
  std::size_t end = 0;
};

std::optional<PlainByteArray> read_plain_at(std::string_view s, std::size_t start) {
  if (start >= s.size() || s[start] != '[')
    return std::nullopt;
  const char* p = s.data() + start + 1;
  const char* const end = s.data() + s.size();
  // Every element takes a digit and a separator, so the text bounds the
  // count; one allocation, written through a pointer.
  const std::size_t bound = std::min((s.size() - start) / 2, kMaxAccountExportBytes);
  const auto digit = [](char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
  };
  const auto skip = [&] {
    while (p != end && is_space(*p))
      ++p;
  };
  PlainByteArray plain;
  plain.bytes.resize(bound);
  std::uint8_t* const out = plain.bytes.data();
  std::size_t n = 0;
  skip();
  if (p != end && *p == ']') {
    plain.bytes.clear();
    plain.end = static_cast<std::size_t>(p + 1 - s.data());
    return plain;
  }
  for (;;) {
    // More elements than the bound allows means more than the limit.
    if (p == end || n == bound)
      return std::nullopt;
    unsigned value = digit(*p);
    if (value > 9)
      return std::nullopt;
    ++p;
    if (p != end && digit(*p) <= 9) {
      if (value == 0)
        return std::nullopt;  // a leading zero is not JSON
      value = value * 10 + digit(*p++);
      if (p != end && digit(*p) <= 9) {
        value = value * 10 + digit(*p++);
        if (value > 255)
          return std::nullopt;
      }
    }
    out[n++] = static_cast<std::uint8_t>(value);
    skip();
    if (p == end)
      return std::nullopt;
    if (*p == ',') {
      ++p;
      skip();
      continue;
    }
    if (*p != ']')
      return std::nullopt;
    break;
  }
  plain.bytes.resize(n);
  // Text after the array (a long file name, say) can make the bound far too
  // big; the result never keeps more than twice what it holds.
  if (n < bound / 2)
    plain.bytes.shrink_to_fit();
  plain.end = static_cast<std::size_t>(p + 1 - s.data());
  return plain;
}

}  // namespace

std::optional<AccountExportBytes> read_plain_byte_array(std::string_view s) {
  auto plain = read_plain_at(s, 0);
  if (!plain)
    return std::nullopt;
  return std::move(plain->bytes);
}

support::Result<AccountExportBytes> read_byte_array_elements(std::string_view s) {
  if (s.empty() || s.front() != '[')
    return support::err(structure_error());

  // First pass: only the count, so that an oversized array is refused before
  // any element is looked at.
  std::size_t count = 0;
  std::size_t i = skip_space(s, 1);
  if (i < s.size() && s[i] == ']') {
    return AccountExportBytes{};
  }
  for (;;) {
    const auto end = skip_value(s, i);
    if (!end)
      return support::err(structure_error());
    if (++count > kMaxAccountExportBytes)
      return invalid();
    i = skip_space(s, *end);
    if (i < s.size() && s[i] == ',') {
      i = skip_space(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == ']')
      break;
    return support::err(structure_error());
  }

  AccountExportBytes bytes;
  bytes.reserve(count);
  i = skip_space(s, 1);
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t start = i;
    // The common element, one to three digits, is read in place.
    std::size_t j = start;
    unsigned value = 0;
    while (j < s.size() && j - start < 4 && is_digit(s[j])) {
      value = value * 10 + static_cast<unsigned>(s[j] - '0');
      ++j;
    }
    const std::size_t length = j - start;
    if (length > 0 && length < 4 && j < s.size() &&
        (s[j] == ',' || s[j] == ']' || is_space(s[j])) && value <= 255 &&
        (length == 1 || s[start] != '0')) {
      bytes.push_back(static_cast<std::uint8_t>(value));
      i = j;
    } else {
      const auto end = skip_value(s, start);
      if (!end)
        return support::err(structure_error());
      auto byte = read_element(s.substr(start, *end - start));
      if (!byte.ok())
        return byte.error();
      bytes.push_back(*byte);
      i = *end;
    }
    i = skip_space(s, i);
    i = skip_space(s, i + 1);  // past the "," (or the final "]")
  }
  return bytes;
}

support::Result<AccountExportBytes> decode_byte_array(std::string_view s) {
  if (auto plain = read_plain_at(s, 0))
    return std::move(plain->bytes);
  // Everything else (refusals, "-0", whatever the page sends oddly) takes the
  // general way, whose refusals and their order are the contract.
  return read_byte_array_elements(s);
}

support::Result<AccountExportBytes> read_account_export_bytes(sj::ondemand::value value) {
  sj::ondemand::json_type type;
  if (auto error = value.type().get(type))
    return support::err(sj::error_message(error));
  if (type == sj::ondemand::json_type::string)
    return invalid();
  if (type != sj::ondemand::json_type::array) {
    return wrong_type(framework::describe_unexpected(value), kExpectedArray);
  }
  // The array's own text goes to the same readers as a lifted array, so the
  // two ways cannot drift apart; skipping it through the index is cheap next
  // to reading each element through it.
  sj::ondemand::array array;
  std::string_view text;
  if (auto error = value.get_array().get(array))
    return support::err(sj::error_message(error));
  if (auto error = array.raw_json().get(text))
    return support::err(sj::error_message(error));
  return decode_byte_array(text);
}

support::Result<AccountExportBytes> accept_raw_account_export_bytes(AccountExportBytes bytes) {
  if (bytes.size() > kMaxAccountExportBytes)
    return invalid();
  return bytes;
}

LiftedBytesArgs::LiftedBytesArgs(std::string_view s) : original_(s) {
  // simdjson refuses invalid UTF-8 anywhere in the text; such text is left
  // whole so that it gets that refusal.
  if (!sj::validate_utf8(s.data(), s.size()))
    return;
  struct Cut {
    std::size_t begin;
    std::size_t end;
    std::optional<AccountExportBytes> bytes;
  };
  std::vector<Cut> cuts;
  std::size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{')
    return;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}')
    return;
  for (;;) {
    if (i >= s.size() || s[i] != '"')
      return;
    const auto key_end = skip_string(s, i);
    if (!key_end)
      return;
    // Keys compare as written, escapes and all, as simdjson's lookup does.
    const std::string_view key = s.substr(i + 1, *key_end - i - 2);
    i = skip_space(s, *key_end);
    if (i >= s.size() || s[i] != ':')
      return;
    i = skip_space(s, i + 1);
    std::size_t value_end = 0;
    if (key == "bytes" && i < s.size() && s[i] == '[') {
      // The plain array is read here and now: its end is found by the same
      // pass that reads its bytes.
      if (auto plain = read_plain_at(s, i)) {
        value_end = plain->end;
        cuts.push_back({i, value_end, std::move(plain->bytes)});
      } else {
        const auto skipped = skip_value(s, i);
        if (!skipped)
          return;
        value_end = *skipped;
        cuts.push_back({i, value_end, std::nullopt});
      }
    } else {
      const auto skipped = skip_value(s, i);
      if (!skipped)
        return;
      value_end = *skipped;
    }
    i = skip_space(s, value_end);
    if (i < s.size() && s[i] == ',') {
      i = skip_space(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}')
      break;
    return;
  }
  if (cuts.empty())
    return;
  std::size_t from = 0;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    reduced_.append(s.substr(from, cuts[k].begin - from));
    reduced_ += '[';
    reduced_ += std::to_string(k);
    reduced_ += ']';
    arrays_.push_back(s.substr(cuts[k].begin, cuts[k].end - cuts[k].begin));
    decoded_.push_back(std::move(cuts[k].bytes));
    from = cuts[k].end;
  }
  reduced_.append(s.substr(from));
  lifted_ = true;
}

support::Result<AccountExportBytes> LiftedBytesArgs::read(sj::ondemand::value value) const {
  if (!lifted_)
    return read_account_export_bytes(value);
  sj::ondemand::json_type type;
  if (auto error = value.type().get(type))
    return support::err(sj::error_message(error));
  if (type != sj::ondemand::json_type::array)
    return read_account_export_bytes(value);
  // Every array under the key was lifted, so this is a placeholder "[k]".
  sj::ondemand::array array;
  if (auto error = value.get_array().get(array))
    return support::err(sj::error_message(error));
  for (auto element : array) {
    std::uint64_t k = 0;
    if (element.get_uint64().get(k) || k >= arrays_.size())
      break;
    if (decoded_[k]) {
      AccountExportBytes bytes = std::move(*decoded_[k]);
      decoded_[k].reset();
      return bytes;
    }
    return decode_byte_array(arrays_[k]);
  }
  return support::err(structure_error());
}

}  // namespace vendelorbix::account_export
