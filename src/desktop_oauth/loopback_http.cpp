#include "desktop_oauth/loopback_http.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/url/encoding.h"
#include "support/url/url.h"

namespace vendelorbix::desktop_oauth {
namespace {

// Ends a request head. scan_head reports the head as stopping just before it, so the last header
// line carries no CRLF of its own.
constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kStartPath = "/start";
constexpr std::string_view kStartPrefix = "/start/";
constexpr std::string_view kCallbackPrefix = "/auth/callback/";

// Upper bound on the code value's length. Its characters are limited to the set that is_code_char
// accepts.
constexpr std::size_t kMaxCodeLength = 512;
// Error names longer than this, or with other characters, are reported as the generic
// "provider_error".
constexpr std::size_t kMaxErrorLength = 64;

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `i`, with its length; nullopt for bytes that
// do not start a well-formed sequence (which are never white space).
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  // Bytes below 0x80 decode to themselves with length 1. Other bytes outside the three lead ranges
  // below, such as continuation bytes or 0xF5..0xFF, give nullopt.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80)
    return std::pair{static_cast<char32_t>(b0), std::size_t{1}};
  std::size_t need = 0;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07u;
  } else {
    return std::nullopt;
  }
  // i + need must still be an index: "\xE2\x80" at i=0 needs 2 more bytes, and since 2 >= 2 it
  // gives nullopt.
  if (i + need >= s.size())
    return std::nullopt;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u)
      return std::nullopt;
    // Each continuation byte adds its low six bits: E2 80 A8 gives 0x2, then 0x80, then (0x80 <<
    // 6) | 0x28 = 0x2028.
    c = (c << 6) | (b & 0x3Fu);
  }
  // Overlong forms and surrogates are not code points.
  constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  // kMinimum is indexed by the number of continuation bytes. E0 80 80 decodes to 0, which is below
  // 0x800, so it is refused as overlong.
  if (c < kMinimum[need] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return std::nullopt;
  return std::pair{c, need + 1};
}

// The start of the UTF-8 sequence that ends just before `end`.
std::size_t sequence_start_before(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes (end - i < 4) and stops at index 0. The
  // caller then uses decode_at to confirm that the sequence really ends at end.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0u) == 0x80u)
    --i;
  return i;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto cp = decode_at(s, begin);
    if (!cp || !is_white_space(cp->first))
      break;
    begin += cp->second;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = sequence_start_before(s, end);
    const auto cp = decode_at(s, start);
    // A sequence that does not decode, or does not end exactly at end, stops the trim, so
    // malformed trailing bytes are kept.
    if (!cp || start + cp->second != end || !is_white_space(cp->first))
      break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Only ASCII A-Z is folded, so `lower` must already be lower case for a match.
bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size())
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i])
      return false;
  }
  return true;
}

// Exactly one Host line, naming the listener's address and port.
bool host_rule_holds(std::string_view header_lines, std::uint16_t port) {
  const std::string expected = "127.0.0.1:" + std::to_string(port);
  int host_lines = 0;
  bool value_matches = false;
  std::size_t pos = 0;
  // Using <= means the final line, which has no CRLF after it, is still read. An empty header
  // block yields one empty line and no Host line.
  while (pos <= header_lines.size()) {
    std::size_t end = header_lines.find(kCrLf, pos);
    if (end == std::string_view::npos)
      end = header_lines.size();
    const std::string_view line = header_lines.substr(pos, end - pos);
    pos = end + kCrLf.size();
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped rather than rejected.
    if (colon == std::string_view::npos)
      continue;
    if (!equals_ascii_ignoring_case(trim_white_space(line.substr(0, colon)), "host"))
      continue;
    ++host_lines;
    value_matches = trim_white_space(line.substr(colon + 1)) == expected;
  }
  return host_lines == 1 && value_matches;
}

bool is_start_path(std::string_view path) {
  // Plain "/start" and any "/start/..." path count as start requests, so a wrong token is answered
  // as a conflict rather than not found.
  return path == kStartPath || path.starts_with(kStartPrefix);
}

bool is_code_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_error_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

template <class Pred>
bool all_of_length(std::string_view s, std::size_t max, Pred pred) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), pred);
}

std::string status_response_head(std::string_view status, std::string_view content_type,
                                 std::size_t length) {
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ").append(status).append(kCrLf);
  out.append("Content-Type: ").append(content_type).append(kCrLf);
  out.append("Content-Length: ").append(std::to_string(length)).append(kCrLf);
  // The head ends with kSecurityHeaders and one more CRLF. format_response appends any body after
  // it.
  out.append(kSecurityHeaders).append(kCrLf);
  return out;
}

}  // namespace

HeadScanResult scan_head(std::string_view received) {
  // The blank line is searched for before the size limit is applied. The buffer is only too large
  // while still unterminated and longer than kMaxHeadBytes.
  if (received.size() >= kBlankLine.size()) {
    const std::size_t at = received.find(kBlankLine);
    if (at != std::string_view::npos)
      return {HeadScan::kComplete, at};
  }
  if (received.size() > kMaxHeadBytes)
    return {HeadScan::kTooLarge, 0};
  return {HeadScan::kNeedMore, 0};
}

HeadReadResult read_head(const ReadSome& read) {
  std::string buffer;
  buffer.reserve(kHeadChunkBytes);
  char chunk[kHeadChunkBytes];
  for (;;) {
    const HeadScanResult scan = scan_head(buffer);
    if (scan.status == HeadScan::kComplete) {
      // Drops the blank line and any bytes after it, such as a body.
      buffer.resize(scan.head_length);
      return {HeadRead::kHead, std::move(buffer)};
    }
    if (scan.status == HeadScan::kTooLarge)
      return {HeadRead::kTooLarge, {}};
    // A negative count is a read error. Zero means the peer closed before the head was complete.
    const std::ptrdiff_t n = read(chunk, sizeof chunk);
    if (n < 0)
      return {HeadRead::kFailed, {}};
    if (n == 0)
      return {HeadRead::kClosed, {}};
    // A reader that claims more than it was offered is treated as broken.
    if (static_cast<std::size_t>(n) > sizeof chunk)
      return {HeadRead::kFailed, {}};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

Classified classify_request(std::string_view head, const ServedAttempt& attempt) {
  const std::size_t line_end = head.find(kCrLf);
  // With no CRLF, line_end is npos and the whole head becomes the request line, with no header
  // lines.
  const std::string_view request_line = head.substr(0, line_end);
  const std::string_view header_lines =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

  // Exactly three non-empty parts between single spaces.
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 =
      sp1 == std::string_view::npos ? std::string_view::npos : request_line.find(' ', sp1 + 1);
  // A valid line is three parts split by single spaces, such as "GET /start/x HTTP/1.1". A fourth
  // space is refused here, and a double space leaves an empty part that is refused below.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      request_line.find(' ', sp2 + 1) != std::string_view::npos)
    return {RequestAction::kBadRequest, {}};
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (method.empty() || target.empty() || version.empty())
    return {RequestAction::kBadRequest, {}};
  if (!version.starts_with("HTTP/1."))
    return {RequestAction::kBadRequest, {}};

  // A request must name this listener exactly, so a page on another host that
  // resolves to 127.0.0.1 cannot drive the sign-in.
  if (!host_rule_holds(header_lines, attempt.port))
    return {RequestAction::kNotFound, {}};
  // Targets containing '#' are answered as not found.
  if (target.find('#') != std::string_view::npos)
    return {RequestAction::kNotFound, {}};

  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  if (is_start_path(path)) {
    // The whole target, query included, must be "/start/<token>". Any query, other token or other
    // method is a conflict, and so is any start request while start_held is false.
    const std::string expected = std::string(kStartPrefix) + std::string(attempt.start_token);
    if (attempt.start_held && method == "GET" && equal_in_constant_time(target, expected))
      return {RequestAction::kServeStart, {}};
    return {RequestAction::kConflict, {}};
  }
  // The length test makes the id comparison exact: "/auth/callback/" plus the attempt id and
  // nothing more.
  if (path.size() == kCallbackPrefix.size() + attempt.attempt_id.size() &&
      path.starts_with(kCallbackPrefix) &&
      path.substr(kCallbackPrefix.size()) == attempt.attempt_id) {
    if (method != "GET")
      return {RequestAction::kMethodNotAllowed, {}};
    // While start_held is set, the callback path is answered as a conflict.
    if (attempt.start_held)
      return {RequestAction::kConflict, {}};
    // The query is passed on as raw text, still percent-encoded, for callback_outcome.
    return {RequestAction::kCallback, query};
  }
  return {RequestAction::kNotFound, {}};
}

std::string format_response(std::string_view status, std::string_view body) {
  std::string out = status_response_head(
      status, body.empty() ? "text/plain; charset=utf-8" : "text/html; charset=utf-8", body.size());
  out.append(body);
  return out;
}

std::string format_start_redirect(std::string_view location) {
  std::string out;
  out.reserve(256 + location.size());
  out.append("HTTP/1.1 302 Found").append(kCrLf);
  // location is copied into the header unchanged.
  out.append("Location: ").append(location).append(kCrLf);
  out.append("Content-Length: 0").append(kCrLf);
  out.append(kSecurityHeaders).append(kCrLf);
  return out;
}

OAuthOutcome callback_outcome(std::string_view query) {
  // Reading the query through the URL parser first gives it the same
  // escaping a browser would have applied before the pairs are decoded.
  std::string text = "http://127.0.0.1/?";
  text.append(query);
  std::vector<std::pair<std::string, std::string>> pairs;
  // A query the parser refuses leaves pairs empty, and empty pairs end as refused below.
  if (const auto parsed = support::url::parse(text); parsed && parsed->query())
    pairs = support::url::parse_form_urlencoded(*parsed->query());

  std::vector<const std::string*> codes;
  const std::string* error = nullptr;
  const std::string* error_code = nullptr;
  for (const auto& [name, value] : pairs) {
    // The host never takes tokens through the browser.
    if (name == "access_token" || name == "refresh_token" || name == "provider_token" ||
        name == "provider_refresh_token" || name == "token" || name == "id_token")
      return OAuthOutcome::refused();
    // Every code is collected so that a repeated code can be refused. For error and error_code,
    // the last occurrence wins.
    if (name == "code")
      codes.push_back(&value);
    else if (name == "error")
      error = &value;
    else if (name == "error_code")
      error_code = &value;
  }

  if (!codes.empty()) {
    // A code counts only when it stands alone: code=abc&error=x and code=a&code=b are refused. So
    // is an empty code or one over 512 characters.
    if (codes.size() == 1 && error == nullptr && error_code == nullptr &&
        all_of_length(*codes.front(), kMaxCodeLength, is_code_char))
      return OAuthOutcome::code(*codes.front());
    return OAuthOutcome::refused();
  }
  // error_code is preferred over error: error=access_denied&error_code=bad_state gives
  // provider_error("bad_state").
  const std::string* candidate = error_code != nullptr ? error_code : error;
  // A query with neither a code nor an error is refused.
  if (candidate == nullptr)
    return OAuthOutcome::refused();
  if (all_of_length(*candidate, kMaxErrorLength, is_error_char))
    return OAuthOutcome::provider_error(*candidate);
  // An error value with other characters, such as upper case or '%', is replaced by the generic
  // name rather than passed on.
  return OAuthOutcome::provider_error("provider_error");
}

}  // namespace vendelorbix::desktop_oauth
