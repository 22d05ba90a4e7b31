/*
 * Reads a page's request description from JSON into HttpRequestParams and refuses anything the
 * page may not send. http_read_request walks the object's fields in any order and sends each one
 * through its reader. Headers pass through http_check_request_header and the method through
 * http_normalize_method. Errors use the texts of http_refusals.h, and the first failure ends the
 * read.
 */
#include "framework/http/http_request.h"

#include <algorithm>
#include <array>

#include "framework/command_args.h"
#include "framework/http/http_refusals.h"
#include "support/ascii.h"
#include "support/json/json_writer.h"

namespace vendelorbix::framework {
namespace {

namespace sj = simdjson;
namespace text = http_refusal;

// 3,600,000 ms is one hour, the longest time-out a page gets.
constexpr long kMaxTimeoutMs = 3'600'000;

// Headers that frame the message or steer the connection: the host sets them
// from the body it sends and the connection it keeps. A page-set
// Content-Length or Transfer-Encoding would let a body pass for a second
// request on a kept-alive connection. Host comes from the URL; one of the
// page's own would also choose which stored cookies go out and where the
// ones a reply sets are filed.
constexpr std::array<std::string_view, 10> kFramingHeaders = {
    "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade", "te", "trailer",
    "expect",         "proxy-connection",  "host",
};

// Headers through which some servers take the method from the request
// instead of the request line.
constexpr std::array<std::string_view, 3> kMethodOverrideHeaders = {
    "x-http-method", "x-http-method-override", "x-method-override"};

// Compared through http_same_header_name, like every list here, rather than by exact text.
constexpr std::array<std::string_view, 3> kForbiddenMethods = {"connect", "trace", "track"};
// Known methods come back in this spelling, e.g. "post" comes back as "POST" when
// http_same_header_name matches them regardless of case.
constexpr std::array<std::string_view, 6> kNormalisedMethods = {"DELETE",  "GET",  "HEAD",
                                                                "OPTIONS", "POST", "PUT"};

// An empty text is never a token, so an empty method or header name is refused.
bool is_token(std::string_view value) {
  if (value.empty())
    return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool any_named(std::string_view name, auto const& names) {
  return std::any_of(names.begin(), names.end(),
                     [name](std::string_view known) { return http_same_header_name(name, known); });
}

// A method-override value names a forbidden method when any of its
// comma-separated parts does (as fetch reads it).
bool names_forbidden_method(std::string_view value) {
  // For "GET, trace" the first part "GET" passes, the comma is skipped, " trace" is trimmed to
  // "trace" and matches, so the result is true.
  while (true) {
    const auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
      part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
      part.remove_suffix(1);
    if (any_named(part, kForbiddenMethods))
      return true;
    if (comma == std::string_view::npos)
      return false;
    value.remove_prefix(comma + 1);
  }
}

std::string quote(std::string_view value) {
  return support::json::quote(value);
}

std::string expected(sj::ondemand::value value, std::string_view what) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(what);
}

bool is_null(sj::ondemand::value value) {
  sj::ondemand::json_type type;
  return value.type().get(type) == sj::SUCCESS && type == sj::ondemand::json_type::null;
}

// Only a JSON string passes; a number or null is refused with its described type rather than
// converted.
support::Result<std::string> read_string(sj::ondemand::value value) {
  std::string_view read;
  sj::ondemand::json_type type;
  if (value.type().get(type) == sj::SUCCESS && type == sj::ondemand::json_type::string &&
      value.get_string().get(read) == sj::SUCCESS) {
    return std::string(read);
  }
  return support::err(expected(value, "a string"));
}

// A null headers field means no headers, not an error.
support::Result<HttpHeaders> read_headers(sj::ondemand::value value) {
  HttpHeaders out;
  if (is_null(value))
    return out;
  sj::ondemand::array pairs;
  if (value.get_array().get(pairs) != sj::SUCCESS)
    return support::err(expected(value, "a sequence of [name, value] pairs"));
  for (auto item : pairs) {
    sj::ondemand::array pair;
    if (item.get_array().get(pair) != sj::SUCCESS)
      return support::err(std::string(text::kInvalidHeaderPair));
    std::vector<std::string> parts;
    for (auto part : pair) {
      std::string_view read;
      // A third element is refused before it is read; together with the size check below, a pair
      // must hold exactly two strings.
      if (parts.size() == 2 || part.get_string().get(read) != sj::SUCCESS)
        return support::err(std::string(text::kInvalidHeaderPair));
      parts.emplace_back(read);
    }
    if (parts.size() != 2)
      return support::err(std::string(text::kInvalidHeaderPair));
    // Every header is checked as it is read, so one bad pair refuses the whole request.
    if (auto checked = http_check_request_header(parts[0], parts[1]); !checked.ok())
      return checked.error();
    out.emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return out;
}

support::Result<std::optional<ByteBlock>> read_body(sj::ondemand::value value,
                                                    std::size_t max_body) {
  if (is_null(value))
    return std::optional<ByteBlock>();
  sj::ondemand::array bytes;
  if (value.get_array().get(bytes) != sj::SUCCESS)
    return support::err(expected(value, "a sequence of bytes"));
  // Counted before anything is built: a body past the limit costs no memory,
  // and one within it is read into a buffer of its size.
  std::size_t count = 0;
  // A malformed array is told as the loop below would tell it.
  if (bytes.count_elements().get(count) != sj::SUCCESS)
    return support::err(std::string(text::kInvalidByte));
  // E.g. with max_body 1024, an array of 2000 elements is refused here without reading one byte.
  if (count > max_body)
    return support::err(http_body_too_large(max_body));
  std::string out;
  out.reserve(count);
  for (auto item : bytes) {
    std::uint64_t byte = 0;
    // Non-integers, negatives and values above 255 all fail here, e.g. 256 or 1.5.
    if (item.get_uint64().get(byte) != sj::SUCCESS || byte > 255)
      return support::err(std::string(text::kInvalidByte));
    out.push_back(static_cast<char>(byte));
  }
  return std::optional<ByteBlock>(std::move(out));
}

support::Result<std::optional<long>> read_timeout(sj::ondemand::value value) {
  if (is_null(value))
    return std::optional<long>();
  double ms = 0;
  sj::ondemand::json_type type;
  if (value.type().get(type) != sj::SUCCESS || type != sj::ondemand::json_type::number ||
      value.get_double().get(ms) != sj::SUCCESS) {
    return support::err(expected(value, "milliseconds"));
  }
  // Written this way so that zero and negatives are refused.
  if (!(ms > 0))
    return support::err(std::string(text::kNonPositiveTimeout));
  // Values are clamped into 1 to 3,600,000 and then truncated: 0.5 becomes 1, 1500.9 becomes 1500
  // and 5e6 becomes 3,600,000.
  const double clamped = ms < 1 ? 1 : (ms > kMaxTimeoutMs ? kMaxTimeoutMs : ms);
  return std::optional<long>(static_cast<long>(clamped));
}

}  // namespace

// The checks run in order and stop at the first failure. Host is tested before the framing list
// even though that list holds it too, so it gets its own reason.
support::Result<void> http_check_request_header(std::string_view name, std::string_view value) {
  if (!is_token(name))
    return support::err(std::string(text::kInvalidHeaderName) + quote(name));
  if (http_same_header_name(name, "host"))
    return support::err(std::string(text::kInvalidHeaderName) + quote(name) +
                        std::string(text::kHostIsTheUrls));
  if (any_named(name, kFramingHeaders))
    return support::err(std::string(text::kInvalidHeaderName) + quote(name) +
                        std::string(text::kHeaderFramesTheRequest));
  // CR, LF or NUL in a value could split the header block; the length 3 keeps the NUL inside the
  // view.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return support::err(std::string(text::kInvalidHeaderValue) + std::string(name));
  // Only the override headers' values are read for method names; any other header may name any
  // method.
  if (any_named(name, kMethodOverrideHeaders) && names_forbidden_method(value))
    return support::err(std::string(text::kInvalidHeaderName) + quote(name) +
                        std::string(text::kHeaderOverridesMethod));
  return {};
}

// A forbidden method is refused even when the page writes it in lower case, since the list is
// compared through http_same_header_name.
support::Result<std::string> http_normalize_method(std::string_view method) {
  if (!is_token(method))
    return support::err(std::string(text::kInvalidMethod) + quote(method));
  if (any_named(method, kForbiddenMethods))
    return support::err(std::string(text::kInvalidMethod) + quote(method) +
                        std::string(text::kForbiddenMethod));
  for (const std::string_view known : kNormalisedMethods) {
    if (http_same_header_name(method, known))
      return std::string(known);
  }
  return std::string(method);
}

support::Result<void> http_check_request_url(const support::url::Url& url) {
  if (!url.username().empty() || !url.password().empty())
    return support::err(std::string(text::kUrlWithCredentials) + http_url_without_credentials(url));
  return {};
}

std::string http_body_too_large(std::size_t max_body) {
  return std::string(text::kBodyTooLarge) + std::to_string(max_body) + " bytes";
}

// Unknown keys are skipped, and a repeated key overwrites the earlier value.
support::Result<HttpRequestParams> http_read_request(sj::ondemand::value value,
                                                     std::optional<ByteBlock>& raw,
                                                     std::size_t max_body) {
  sj::ondemand::object object;
  // The expected-type text names ClientConfig, the name the page side uses for this object.
  if (value.get_object().get(object) != sj::SUCCESS)
    return support::err(expected(value, "struct ClientConfig"));
  HttpRequestParams params;
  bool has_method = false, has_url = false;
  for (auto field : object) {
    std::string_view key;
    sj::ondemand::value item;
    if (field.unescaped_key().get(key) != sj::SUCCESS || field.value().get(item) != sj::SUCCESS)
      return support::err("invalid JSON");
    if (key == "method") {
      auto method = read_string(item);
      if (!method.ok())
        return method.error();
      auto normalised = http_normalize_method(*method);
      if (!normalised.ok())
        return normalised.error();
      params.method = std::move(*normalised);
      has_method = true;
    } else if (key == "url") {
      auto url = read_string(item);
      if (!url.ok())
        return url.error();
      params.url = std::move(*url);
      has_url = true;
    } else if (key == "headers") {
      auto headers = read_headers(item);
      if (!headers.ok())
        return headers.error();
      params.headers = std::move(*headers);
    } else if (key == "data" && raw) {
      if (raw->size() > max_body)
        return support::err(http_body_too_large(max_body));
      params.body = std::move(raw);
      raw.reset();
    } else if (key == "data") {
      auto body = read_body(item, max_body);
      if (!body.ok())
        return body.error();
      params.body = std::move(*body);
    } else if (key == "connectTimeout" || key == "timeout") {
      auto ms = read_timeout(item);
      if (!ms.ok())
        return ms.error();
      (key == "timeout" ? params.timeout_ms : params.connect_timeout_ms) = *ms;
    }
  }
  // Method and url are required. Headers, data and the time-outs may be missing and stay empty.
  if (!has_method)
    return support::err("missing field `method`");
  if (!has_url)
    return support::err("missing field `url`");
  // As fetch has it: such a body would be sent, and sent again after a
  // redirect, where the server expects none.
  if (params.body && (params.method == "GET" || params.method == "HEAD"))
    return support::err(std::string(text::kBodyWithGetOrHead));
  return params;
}

// Ids run from 0 to 4,294,967,295; 4,294,967,296, negatives and fractions are refused as not a
// u32.
support::Result<std::uint32_t> http_read_rid(sj::ondemand::value value) {
  std::uint64_t id = 0;
  sj::ondemand::json_type type;
  if (value.type().get(type) == sj::SUCCESS && type == sj::ondemand::json_type::number &&
      value.get_uint64().get(id) == sj::SUCCESS && id <= UINT32_MAX) {
    return static_cast<std::uint32_t>(id);
  }
  return support::err(expected(value, "u32"));
}

}  // namespace vendelorbix::framework
