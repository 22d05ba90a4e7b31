#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/runtime.h"
#include "shell/command_result.h"
#include "support/unique_fd.h"

namespace vendelorbix::desktop_secrets {

/// The session-secret store of this running copy. It reads and writes the
/// keychain only while it holds the session writer lock. Any thread.
class DesktopSecrets {
 public:
  DesktopSecrets(std::string instance, std::optional<support::UniqueFd> writer)
      : instance_(std::move(instance)), writer_(std::move(writer)) {}

  const std::string& instance() const { return instance_; }
  /// True exactly when this copy holds the writer lock.
  bool available() const { return writer_.has_value(); }

 private:
  std::string instance_;
  std::optional<support::UniqueFd> writer_;
};

framework::Task<shell::CommandResult> desktop_secret_get(std::shared_ptr<DesktopSecrets> secrets);
framework::Task<shell::CommandResult> desktop_secret_set(std::shared_ptr<DesktopSecrets> secrets,
                                                         std::string epoch, std::string value);
framework::Task<shell::CommandResult> desktop_secret_delete(std::shared_ptr<DesktopSecrets> secrets,
                                                            std::string epoch);

}  // namespace vendelorbix::desktop_secrets
