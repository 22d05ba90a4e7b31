#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "desktop_oauth/authorize_policy.h"
#include "desktop_oauth/launch.h"
#include "desktop_oauth/loopback_server.h"
#include "desktop_oauth/outcome.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "shell/command_result.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace vendelorbix::desktop_oauth {

/// The failure codes of browser sign-in.
inline constexpr const char* kListenerUnavailable = "oauth_listener_unavailable";
inline constexpr const char* kStateUnavailable = "oauth_state_unavailable";
inline constexpr const char* kAttemptUnavailable = "oauth_attempt_unavailable";
inline constexpr const char* kAuthorizeUrlRefused = "oauth_authorize_url_refused";
inline constexpr const char* kBrowserUnavailable = "oauth_browser_unavailable";
inline constexpr const char* kWaitFailed = "oauth_wait_failed";

/// The one attempt that may be pending.
struct PendingAttempt {
  std::string attempt_id;   // 32 lower-case hex digits
  std::string redirect_to;  // "http://127.0.0.1:<port>/auth/callback/<attempt id>"
  std::string start_token;  // 64 lower-case hex digits
  CancelFlag cancel_flag;
  std::optional<support::UniqueFd> listener;  // until handed out, once
};

/// What an accepted authorize URL hands to the browser launch and the wait.
struct AttemptWait {
  LaunchUrl launch_url;
  std::string attempt_id;
  std::string start_token;
  std::string authorize_url;  // the parsed URL's serialisation
  CancelFlag cancel_flag;
  support::UniqueFd listener;
};

/// The result of desktop_oauth_begin.
struct OAuthBegin {
  std::string attempt_id;
  std::string redirect_to;
  /// {"attemptId":"…","redirectTo":"…"}
  std::string to_json() const;
};

/// Asks the browser to open the attempt's launch URL; true when it took it.
using Opener = std::function<bool(const AttemptWait&)>;
/// Runs the wait over the listener until an outcome (run_wait in the program);
/// the stop token is the runtime's, requested when the application ends.
using Waiter = std::function<OAuthOutcome(support::UniqueFd, Launcher, CancelFlag,
                                          const WaitTiming&, std::stop_token)>;

/// The system browser, through launch_services::open.
bool open_in_system_browser(const AttemptWait& wait);

/// The platform side of sign-in: the browser call and the wait. The program
/// uses the defaults; tests put a recording browser or shorter timings here.
struct SignInPlatform {
  Opener open_browser = open_in_system_browser;
  WaitTiming timing;
  Waiter wait = run_wait;
};

/// The browser sign-in attempts: at most one pending attempt behind a mutex
/// with a poisoned mark (set when an operation throws while holding it,
/// never cleared). Any thread; the lock is never held during the browser
/// call or the wait.
class DesktopOAuth {
 public:
  explicit DesktopOAuth(SignInPlatform platform = {});

  /// Binds a new listener and makes a new pending attempt, ending any
  /// earlier one. "oauth_listener_unavailable" or "oauth_state_unavailable".
  support::Result<OAuthBegin> begin();

  /// Ends the pending attempt when its id is exactly this; otherwise, or
  /// when poisoned, does nothing.
  void finish(std::string_view attempt_id);

  /// Checks the authorize URL for the pending attempt with this id and
  /// hands its listener out (once). A refused URL ends the attempt.
  support::Result<AttemptWait> take_for_wait(std::string_view attempt_id,
                                             std::string_view authorize_url,
                                             const AuthorizeOrigins& origins);

  SignInPlatform platform() const;

  /// Test seam: replaces the browser call, the timings or the wait.
  void set_platform_for_testing(SignInPlatform platform);
  /// Test seam: runs fn holding the sign-in lock, as an operation would.
  void run_locked_for_testing(const std::function<void()>& fn);

 private:
  class Guard;

  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<PendingAttempt> pending_;

  mutable std::mutex platform_mutex_;
  SignInPlatform platform_;
};

/// True for exactly 32 characters of 0-9 and a-f.
bool is_attempt_id_form(std::string_view attempt_id);

/// The launch: checks the id's form, takes the attempt's wait and asks the
/// opener to open its launch URL; a refusing browser ends the attempt
/// ("oauth_browser_unavailable"). Blocking-pool threads only.
support::Result<AttemptWait> open_launcher(DesktopOAuth& oauth, std::string attempt_id,
                                           std::string authorize_url,
                                           const AuthorizeOrigins& origins, const Opener& opener);

/// Starts a new attempt; answers OAuthBegin. Main thread.
shell::CommandResult desktop_oauth_begin(DesktopOAuth& oauth);
/// Opens the browser and waits for the callback, both on the blocking pool;
/// answers OAuthOutcome and presents "main" after code, provider_error,
/// refused and interrupted. Runtime workers.
framework::Task<shell::CommandResult> desktop_oauth_open_and_wait(
    framework::App app, std::shared_ptr<DesktopOAuth> oauth, std::string attempt_id,
    std::string authorize_url);
/// Ends the attempt with this id, if it is the pending one; always null.
/// Main thread.
shell::CommandResult desktop_oauth_cancel(DesktopOAuth& oauth, const std::string& attempt_id);

}  // namespace vendelorbix::desktop_oauth
