#include "desktop_oauth/desktop_oauth.h"

namespace vendelorbix::desktop_oauth {

// Browser sign-in is not available yet: every command refuses with the
// family's unavailable code rather than pretending to work.
shell::CommandResult desktop_oauth_begin(DesktopOAuth&) {
  return support::err("oauth_state_unavailable");
}

framework::Task<shell::CommandResult> desktop_oauth_open_and_wait(framework::App,
                                                                  std::shared_ptr<DesktopOAuth>,
                                                                  std::string, std::string) {
  co_return support::err("oauth_state_unavailable");
}

shell::CommandResult desktop_oauth_cancel(DesktopOAuth&, const std::string&) {
  return support::err("oauth_state_unavailable");
}

}  // namespace vendelorbix::desktop_oauth
