#pragma once

#include "support/constant_time.h"

// The loopback server's protocol pieces, free of sockets and threads so that
// tests and the fuzzer drive them directly: the head reader, the request
// classifier, the response texts and the callback query reader. All
// functions are pure apart from the reader's own read calls; any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop_oauth/outcome.h"

namespace vendelorbix::desktop_oauth {

/// A head that has grown past this many bytes without a blank line is
/// answered 431.
inline constexpr std::size_t kMaxHeadBytes = 8192;
/// The reader's chunk, and the head buffer's starting capacity.
inline constexpr std::size_t kHeadChunkBytes = 1024;

/// Where a partly received head stands.
enum class HeadScan {
  kComplete,  // CR LF CR LF found; the head is the bytes before it
  kTooLarge,  // more than kMaxHeadBytes buffered without a blank line
  kNeedMore,  // keep reading
};

struct HeadScanResult {
  HeadScan status = HeadScan::kNeedMore;
  std::size_t head_length = 0;  // only for kComplete
};

/// Looks for the end of the head in everything received so far. The blank
/// line is searched before the size test, so one that arrives in the read
/// that carries the buffer past the limit is still found.
HeadScanResult scan_head(std::string_view received);

/// What reading a head from a connection came to.
enum class HeadRead {
  kHead,      // `head` holds the bytes before the blank line
  kTooLarge,  // answer 431
  kClosed,    // the peer closed before the blank line: no answer
  kFailed,    // a read failed or timed out: no answer
};

struct HeadReadResult {
  HeadRead status = HeadRead::kFailed;
  std::string head;
};

/// One read of at most `size` bytes into `data`: the count read, 0 when the
/// peer has closed, or a negative value on failure. Interrupted reads are the
/// callee's to repeat.
using ReadSome = std::function<std::ptrdiff_t(char* data, std::size_t size)>;

/// Reads in chunks of kHeadChunkBytes until the head is complete, too large,
/// or the connection ends. The buffer never exceeds kMaxHeadBytes plus one
/// chunk.
HeadReadResult read_head(const ReadSome& read);

/// The texts of the attempt the server answers for.
struct ServedAttempt {
  std::uint16_t port = 0;        // the listener's port, for the Host rule
  std::string_view attempt_id;   // 32 lower-case hex digits
  std::string_view start_token;  // 64 lower-case hex digits
  bool start_held = true;        // the start page has not been served yet
};

/// What to do with a request head.
enum class RequestAction {
  kBadRequest,        // 400, empty body, keep waiting
  kNotFound,          // 404, empty body, keep waiting
  kMethodNotAllowed,  // 405, empty body, keep waiting
  kServeStart,        // 302 to the authorize URL; the start counts as served
  kConflict,          // 409 with the interrupted page; the wait ends interrupted
  kCallback,          // 200 with the success page; the wait ends with the query's outcome
};

struct Classified {
  RequestAction action = RequestAction::kNotFound;
  std::string_view query;  // only for kCallback: the target after its first "?"
};

/// Decides what a head asks for. The caller has already checked that the
/// head is valid UTF-8 (400 otherwise).
Classified classify_request(std::string_view head, const ServedAttempt& attempt);

using support::equal_in_constant_time;

/// The five security headers every answer carries, each ending with CR LF.
inline constexpr std::string_view kSecurityHeaders =
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n";

/// The page shown after a callback, whatever its outcome.
inline constexpr std::string_view kSuccessPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vendelorbix</title>"
    "</head><body><p>You can close this tab and return to Vendelorbix.</p></body></html>";
/// The page shown with a 409, when the sign-in went out of order.
inline constexpr std::string_view kInterruptedPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vendelorbix</title>"
    "</head><body><p>Sign-in was interrupted. Return to Vendelorbix to try "
    "again.</p></body></html>";

inline constexpr std::string_view kStatusOk = "200 OK";
inline constexpr std::string_view kStatusBadRequest = "400 Bad Request";
inline constexpr std::string_view kStatusNotFound = "404 Not Found";
inline constexpr std::string_view kStatusMethodNotAllowed = "405 Method Not Allowed";
inline constexpr std::string_view kStatusConflict = "409 Conflict";
inline constexpr std::string_view kStatusTooLarge = "431 Request Header Fields Too Large";

/// A whole answer: status line, content type and length, the security
/// headers, a blank line and the body.
std::string format_response(std::string_view status, std::string_view body);

/// The start page's answer: a 302 to `location` without a body.
std::string format_start_redirect(std::string_view location);

/// Reads a callback query: one well-formed code gives code, an error or
/// error_code gives provider_error, anything token-like or ambiguous gives
/// refused.
OAuthOutcome callback_outcome(std::string_view query);

}  // namespace vendelorbix::desktop_oauth
