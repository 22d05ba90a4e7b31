#pragma once

// Framework-internal: the texts with which the HTTP facility refuses what a
// page asked for, in one place (the page sees them as they are).

#include <string_view>

namespace vendelorbix::framework::http_refusal {

// The request as the page describes it.
inline constexpr std::string_view kInvalidMethod = "invalid method ";  // + the quoted method
inline constexpr std::string_view kForbiddenMethod = ": not allowed";  // after the quoted method
inline constexpr std::string_view kInvalidHeaderName = "invalid header name ";  // + quoted name
inline constexpr std::string_view kHostIsTheUrls = ": the host is the URL's";
inline constexpr std::string_view kHeaderFramesTheRequest =
    ": the host frames the request and manages the connection itself";
inline constexpr std::string_view kHeaderOverridesMethod =
    ": it names a method that is not allowed";
inline constexpr std::string_view kInvalidHeaderValue = "invalid header value for ";  // + name
inline constexpr std::string_view kInvalidHeaderPair =
    "invalid header: expected a [name, value] pair";
inline constexpr std::string_view kInvalidByte = "invalid value in data: expected a byte (0-255)";
inline constexpr std::string_view kBodyTooLarge =
    "request body too large: at most ";  // + the limit and " bytes"; see http_body_too_large()
inline constexpr std::string_view kBodyWithGetOrHead =
    "invalid request: a GET or HEAD request cannot have a body";
inline constexpr std::string_view kNonPositiveTimeout =
    "invalid value: a time-out must be a positive number of milliseconds";
inline constexpr std::string_view kUrlWithCredentials =
    "url with credentials not allowed: ";  // + the URL without them

// The life of a request.
inline constexpr std::string_view kRequestCancelled = "request cancelled";
inline constexpr std::string_view kAlreadySent = "request already sent";
inline constexpr std::string_view kNotSent = "request not sent";
inline constexpr std::string_view kReadAlreadyWaiting =
    "a body read is already waiting for this request";
inline constexpr std::string_view kTooManyOpen = "too many open requests";
// + the bound per window, " bytes per window and ", the app's, then:
inline constexpr std::string_view kTooManyBodyBytes = "too many request body bytes held: at most ";
inline constexpr std::string_view kTooManyBodyBytesAdvice =
    " in all until their requests are sent; send or cancel earlier requests first";
inline constexpr std::string_view kUnknownRid = "unknown request id ";  // + the id

}  // namespace vendelorbix::framework::http_refusal
