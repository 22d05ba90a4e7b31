#pragma once

#include <iosfwd>
#include <string>

namespace vendelorbix::desktop_oauth {

/// How a browser sign-in ended, as `desktop_oauth_open_and_wait` answers it.
/// Only `kCode` and `kProviderError` carry a value.
struct OAuthOutcome {
  enum class Status {
    kCode,           // one authorization code came back after the start page
    kProviderError,  // the provider sent an error code back instead
    kRefused,        // the callback was unacceptable, or the listener could not be prepared
    kInterrupted,    // a bad or repeated start request, or a callback before the start page
    kCancelled,      // the attempt's cancel flag was found set
    kTimedOut,       // the deadline passed first
  };

  Status status = Status::kRefused;
  std::string value;  // the code, or the provider's error code

  static OAuthOutcome code(std::string code) { return {Status::kCode, std::move(code)}; }
  static OAuthOutcome provider_error(std::string error_code) {
    return {Status::kProviderError, std::move(error_code)};
  }
  static OAuthOutcome refused() { return {Status::kRefused, {}}; }
  static OAuthOutcome interrupted() { return {Status::kInterrupted, {}}; }
  static OAuthOutcome cancelled() { return {Status::kCancelled, {}}; }
  static OAuthOutcome timed_out() { return {Status::kTimedOut, {}}; }

  /// Compact JSON: {"status":"code","code":"…"}, {"status":"provider_error",
  /// "errorCode":"…"} or {"status":"<name>"} for the other four.
  std::string to_json() const;

  /// Whether the person should see the main window again after this ending:
  /// not after cancelled or timed_out, where they did not come back from the
  /// browser.
  bool presents_window() const {
    return status != Status::kCancelled && status != Status::kTimedOut;
  }

  bool operator==(const OAuthOutcome&) const = default;
};

/// Writes the outcome's JSON, so that a failed comparison in a test shows
/// which outcome it was.
std::ostream& operator<<(std::ostream& out, const OAuthOutcome& outcome);

}  // namespace vendelorbix::desktop_oauth
