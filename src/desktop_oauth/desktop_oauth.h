#pragma once

#include <memory>
#include <string>

#include "framework/app.h"
#include "framework/runtime.h"
#include "shell/command_result.h"

namespace vendelorbix::desktop_oauth {

/// The browser sign-in attempts: at most one pending attempt behind its own
/// mutex. Any thread.
class DesktopOAuth {
 public:
  DesktopOAuth() = default;
};

/// Starts a new attempt; answers OAuthBegin. Main thread.
shell::CommandResult desktop_oauth_begin(DesktopOAuth& oauth);
/// Opens the browser and waits for the callback; answers OAuthOutcome.
framework::Task<shell::CommandResult> desktop_oauth_open_and_wait(
    framework::App app, std::shared_ptr<DesktopOAuth> oauth, std::string attempt_id,
    std::string authorize_url);
/// Ends the attempt with this id. Main thread.
shell::CommandResult desktop_oauth_cancel(DesktopOAuth& oauth, const std::string& attempt_id);

}  // namespace vendelorbix::desktop_oauth
