#include "desktop_secrets/desktop_secrets.h"

namespace vendelorbix::desktop_secrets {

// The keychain store is not available yet: refuse instead of pretending.
framework::Task<shell::CommandResult> desktop_secret_get(std::shared_ptr<DesktopSecrets>) {
  co_return support::err("desktop_secret_unavailable");
}
framework::Task<shell::CommandResult> desktop_secret_set(std::shared_ptr<DesktopSecrets>,
                                                         std::string, std::string) {
  co_return support::err("desktop_secret_unavailable");
}
framework::Task<shell::CommandResult> desktop_secret_delete(std::shared_ptr<DesktopSecrets>,
                                                            std::string) {
  co_return support::err("desktop_secret_unavailable");
}

}  // namespace vendelorbix::desktop_secrets
