/*
 * Turns a data URL into a response. The text after the first comma is percent-decoded into the
 * body, and the trimmed text before it is the media type. A trailing ";base64" parameter sends the
 * body through a forgiving base64 decode. Every failure answers "invalid data url".
 */
#include "framework/http/http_data_url.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "support/url/encoding.h"

namespace vendelorbix::framework {
namespace {

bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_whitespace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back()))
    text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only, so "BASE64" matches "base64".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// Maps each byte to its 6-bit value, or to -1 for any byte outside the alphabet, '=' included.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table)
    v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

// Forgiving base64: whitespace is ignored, padding is optional, and a
// dangling single character or a foreign byte fails the whole decode.
support::Result<std::string> forgiving_base64(std::string_view input) {
  static constexpr auto kTable = make_decode_table();
  std::string data;
  data.reserve(input.size());
  for (const char c : input) {
    if (!is_ascii_whitespace(c))
      data.push_back(c);
  }
  // Up to two '=' are dropped, and only when the length is a multiple of four. Any other '=' hits
  // -1 in the table and fails the decode.
  if (data.size() % 4 == 0 && !data.empty() && data.back() == '=') {
    data.pop_back();
    if (!data.empty() && data.back() == '=')
      data.pop_back();
  }
  // One leftover character holds only 6 bits, which is too few for a byte.
  if (data.size() % 4 == 1)
    return support::err("invalid data url");
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : data) {
    const std::int8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < 0)
      return support::err("invalid data url");
    // The buffer keeps the unspent bits. For "QQ": 16, then 16<<6|16 = 1040 with 12 bits, giving
    // byte (1040 >> 4) & 0xFF = 65; the last 4 bits are dropped.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFFu));
    }
  }
  return out;
}

}  // namespace

support::Result<DataUrlResponse> decode_data_url(const support::url::Url& url) {
  const std::string serialized = url.serialize(/*exclude_fragment=*/true);
  // The serialized form starts with "data:", which is skipped. Leaving out the fragment keeps it
  // out of the body.
  std::string_view rest = std::string_view(serialized).substr(sizeof("data:") - 1);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos)
    return support::err("invalid data url");
  std::string_view mime = trim(rest.substr(0, comma));
  std::string body = support::url::percent_decode(rest.substr(comma + 1));

  // ";base64" may be followed or preceded by spaces: "text/plain ; base64".
  bool base64 = false;
  // Only the last parameter is checked; earlier ones stay in the type.
  if (const auto semicolon = mime.rfind(';'); semicolon != std::string_view::npos) {
    if (iequals(trim(mime.substr(semicolon + 1)), "base64")) {
      base64 = true;
      mime = trim(mime.substr(0, semicolon));
    }
  }
  if (base64) {
    auto decoded = forgiving_base64(body);
    if (!decoded.ok())
      return decoded.error();
    body = std::move(*decoded);
  }
  DataUrlResponse out;
  // A type like ";charset=utf-8" gets "text/plain" put in front.
  if (mime.empty())
    out.mime_type = "text/plain;charset=US-ASCII";
  else if (mime.front() == ';')
    out.mime_type = "text/plain" + std::string(mime);
  else
    out.mime_type = std::string(mime);
  out.body = std::move(body);
  return out;
}

}  // namespace vendelorbix::framework
