#include "desktop_oauth/desktop_oauth.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "desktop_oauth/launch_services.h"
#include "shell/presentation.h"
#include "support/json/json_writer.h"
#include "support/uuid.h"

namespace vendelorbix::desktop_oauth {
namespace {

void set_cancelled(const CancelFlag& flag) {
  flag->store(true, std::memory_order_release);
}

}  // namespace

// Holds the sign-in lock; an exception leaving the scope marks the state
// poisoned for good, since the pending attempt may be half changed.
class DesktopOAuth::Guard {
 public:
  explicit Guard(DesktopOAuth& oauth)
      : lock_(oauth.mutex_), poisoned_(oauth.poisoned_), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_)
      poisoned_ = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool poisoned() const { return poisoned_; }

 private:
  std::unique_lock<std::mutex> lock_;
  bool& poisoned_;
  int exceptions_;
};

std::string OAuthBegin::to_json() const {
  support::json::Writer w;
  w.begin_object().key("attemptId").string(attempt_id).key("redirectTo").string(redirect_to);
  w.end_object();
  return w.take();
}

bool open_in_system_browser(const AttemptWait& wait) {
  return launch_services::open(wait.launch_url.text());
}

DesktopOAuth::DesktopOAuth(SignInPlatform platform) : platform_(std::move(platform)) {}

support::Result<OAuthBegin> DesktopOAuth::begin() {
  // The listener comes first, outside the lock: failing here leaves an
  // earlier attempt untouched.
  support::Result<support::UniqueFd> bound = bind_loopback_listener();
  if (!bound.ok())
    return support::err(kListenerUnavailable);
  support::UniqueFd listener = std::move(*bound);
  const std::optional<std::uint16_t> port = local_port(listener.get());
  if (!port)
    return support::err(kListenerUnavailable);
  std::string attempt_id = support::Uuid::random_v4().simple();
  std::string redirect_to =
      "http://127.0.0.1:" + std::to_string(*port) + "/auth/callback/" + attempt_id;

  Guard guard(*this);
  if (guard.poisoned())
    return support::err(kStateUnavailable);  // the guard unlocks, then the listener closes
  if (pending_) {
    // A running wait for the superseded attempt sees the flag and ends.
    set_cancelled(pending_->cancel_flag);
    pending_.reset();
  }
  std::string start_token =
      support::Uuid::random_v4().simple() + support::Uuid::random_v4().simple();
  pending_.emplace(PendingAttempt{attempt_id, redirect_to, std::move(start_token),
                                  std::make_shared<std::atomic<bool>>(false), std::move(listener)});
  return OAuthBegin{std::move(attempt_id), std::move(redirect_to)};
}

void DesktopOAuth::finish(std::string_view attempt_id) {
  Guard guard(*this);
  if (guard.poisoned() || !pending_ || pending_->attempt_id != attempt_id)
    return;
  set_cancelled(pending_->cancel_flag);
  pending_.reset();
}

support::Result<AttemptWait> DesktopOAuth::take_for_wait(std::string_view attempt_id,
                                                         std::string_view authorize_url,
                                                         const AuthorizeOrigins& origins) {
  Guard guard(*this);
  if (guard.poisoned())
    return support::err(kStateUnavailable);
  if (!pending_ || pending_->attempt_id != attempt_id)
    return support::err(kAttemptUnavailable);
  std::optional<std::string> accepted =
      check_authorize_url(authorize_url, pending_->redirect_to, origins);
  if (!accepted) {
    // A refused URL always ends the attempt, even one whose wait is running.
    set_cancelled(pending_->cancel_flag);
    pending_.reset();
    return support::err(kAuthorizeUrlRefused);
  }
  if (!pending_->listener)
    return support::err(kAttemptUnavailable);
  support::UniqueFd listener = std::move(*pending_->listener);
  pending_->listener.reset();
  // From here on a failure leaves the attempt pending without a listener: it
  // can only be cancelled or superseded.
  const std::optional<std::uint16_t> port = local_port(listener.get());
  if (!port)
    return support::err(kListenerUnavailable);
  std::optional<LaunchUrl> launch_url = LaunchUrl::make(*port, pending_->start_token);
  if (!launch_url)
    return support::err(kListenerUnavailable);
  return AttemptWait{std::move(*launch_url), pending_->attempt_id,  pending_->start_token,
                     std::move(*accepted),   pending_->cancel_flag, std::move(listener)};
}

SignInPlatform DesktopOAuth::platform() const {
  std::lock_guard lock(platform_mutex_);
  return platform_;
}

void DesktopOAuth::set_platform_for_testing(SignInPlatform platform) {
  std::lock_guard lock(platform_mutex_);
  platform_ = std::move(platform);
}

void DesktopOAuth::run_locked_for_testing(const std::function<void()>& fn) {
  Guard guard(*this);
  fn();
}

bool is_attempt_id_form(std::string_view attempt_id) {
  return attempt_id.size() == 32 && std::all_of(attempt_id.begin(), attempt_id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

support::Result<AttemptWait> open_launcher(DesktopOAuth& oauth, std::string attempt_id,
                                           std::string authorize_url,
                                           const AuthorizeOrigins& origins, const Opener& opener) {
  // Ids are lower-case hex as issued; anything else never reaches the state.
  if (!is_attempt_id_form(attempt_id))
    return support::err(kAttemptUnavailable);
  support::Result<AttemptWait> wait = oauth.take_for_wait(attempt_id, authorize_url, origins);
  if (!wait.ok())
    return wait;
  // Called without the lock: the browser may take its time.
  if (!opener(*wait)) {
    oauth.finish(attempt_id);
    return support::err(kBrowserUnavailable);  // dropping the wait closes the listener
  }
  return wait;
}

shell::CommandResult desktop_oauth_begin(DesktopOAuth& oauth) {
  support::Result<OAuthBegin> begun = oauth.begin();
  if (!begun.ok())
    return begun.error();
  return begun->to_json();
}

framework::Task<shell::CommandResult> desktop_oauth_open_and_wait(
    framework::App app, std::shared_ptr<DesktopOAuth> oauth, std::string attempt_id,
    std::string authorize_url) {
  const SignInPlatform platform = oauth->platform();

  // Both the launch and the wait block, so both go to the blocking pool. Their
  // state lives in this frame and the closures carry only a pointer to it (see
  // Runtime::spawn_blocking); the frame outlives each task, whose completion
  // is what resumes it.
  struct Launch {
    DesktopOAuth& oauth;
    std::string attempt_id;
    std::string authorize_url;
    AuthorizeOrigins origins;
    const Opener& opener;
  } launch{*oauth, attempt_id, std::move(authorize_url), authorize_origins(app.config()),
           platform.open_browser};
  auto launched = co_await app.runtime().spawn_blocking([job = &launch] {
    return open_launcher(job->oauth, job->attempt_id, std::move(job->authorize_url), job->origins,
                         job->opener);
  });
  if (!launched.ok()) {
    oauth->finish(attempt_id);
    co_return support::err(kBrowserUnavailable);
  }
  support::Result<AttemptWait>& handed = *launched;
  if (!handed.ok())
    co_return handed.error();

  AttemptWait& taken = *handed;
  struct Wait {
    support::UniqueFd listener;
    Launcher launcher;
    CancelFlag cancel_flag;
    const SignInPlatform& platform;
    std::stop_token stop;  // the application ending ends the wait too
  } wait{
      std::move(taken.listener),
      {std::move(taken.attempt_id), std::move(taken.start_token), std::move(taken.authorize_url)},
      std::move(taken.cancel_flag),
      platform,
      app.runtime().stop_token()};
  auto waited = co_await app.runtime().spawn_blocking([job = &wait] {
    return job->platform.wait(std::move(job->listener), std::move(job->launcher),
                              std::move(job->cancel_flag), job->platform.timing,
                              std::move(job->stop));
  });
  // The attempt is over once its wait has ended; a newer attempt has another
  // id and is left alone.
  oauth->finish(attempt_id);
  if (!waited.ok())
    co_return support::err(kWaitFailed);
  const OAuthOutcome& outcome = *waited;
  if (outcome.presents_window()) {
    if (std::optional<framework::Window> main = app.get_window("main"))
      shell::present_main_window(*main);
  }
  co_return outcome.to_json();
}

shell::CommandResult desktop_oauth_cancel(DesktopOAuth& oauth, const std::string& attempt_id) {
  oauth.finish(attempt_id);
  return std::string(shell::kJsonNull);
}

}  // namespace vendelorbix::desktop_oauth
