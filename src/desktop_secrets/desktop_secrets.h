#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop_secrets/guarded_state.h"
#include "desktop_secrets/secret_store.h"
#include "framework/runtime.h"
#include "shell/command_result.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace vendelorbix::desktop_secrets {

inline constexpr const char* kSecretInvalid = "desktop_secret_invalid";
inline constexpr const char* kSecretUnavailable = "desktop_secret_unavailable";
inline constexpr const char* kSecretRetired = "desktop_secret_retired";

/// The epoch state: "<instance>/<generation>" is the current epoch; a retired
/// fence refuses writes until a delete's wipe fully succeeds.
struct Fence {
  std::uint64_t generation = 0;
  bool retired = false;
};

/// The session-secret store of this running copy. It touches the keychain
/// only when it holds the session writer lock, and accepts a write or delete
/// only with the current epoch. Lock order: the writer mutex, then the fence
/// mutex; the fence mutex is never held while waiting for the writer mutex.
/// Every method blocks its thread for the keychain work; any thread.
class DesktopSecrets {
 public:
  /// `writer` is the open lock file from the session writer lock, or nothing;
  /// the store is available exactly when it is present.
  DesktopSecrets(std::string instance, std::shared_ptr<SecretStore> store,
                 std::optional<support::UniqueFd> writer);

  const std::string& instance() const { return instance_; }
  /// True exactly when this copy holds the writer lock.
  bool available() const { return available_; }

  /// The three command bodies, answering serialised JSON or a code.
  shell::CommandResult get();
  shell::CommandResult set(const std::string& epoch, const std::string& value);
  shell::CommandResult remove(const std::string& epoch);

 private:
  friend struct DesktopSecretsProbe;  // tests: poison a mutex, move the fence

  struct Snapshot {
    std::string epoch;
    std::optional<std::string> value;
    bool available = false;
  };

  std::string epoch_text(std::uint64_t generation) const;
  /// Succeeds when `epoch` is the current epoch and the fence is open.
  support::Result<void> current(const std::string& epoch);
  /// The current epoch with `value` (dropped while retired); available only
  /// when `readable`, this copy holds the lock and the fence is open.
  support::Result<Snapshot> snapshot(std::optional<std::string> value, bool readable);
  static std::string to_json(const Snapshot& snapshot);

  const std::string instance_;
  const std::shared_ptr<SecretStore> store_;
  GuardedState<Fence> fence_;
  GuardedState<std::optional<support::UniqueFd>> writer_;
  const bool available_;
};

framework::Task<shell::CommandResult> desktop_secret_get(std::shared_ptr<DesktopSecrets> secrets);
framework::Task<shell::CommandResult> desktop_secret_set(std::shared_ptr<DesktopSecrets> secrets,
                                                         std::string epoch, std::string value);
framework::Task<shell::CommandResult> desktop_secret_delete(std::shared_ptr<DesktopSecrets> secrets,
                                                            std::string epoch);

}  // namespace vendelorbix::desktop_secrets
