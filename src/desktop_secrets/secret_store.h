#pragma once

#include <string>
#include <string_view>

namespace vendelorbix::desktop_secrets {

/// What a store's `get` found.
struct StoredItem {
  enum class Status { kFound, kMissing, kFailed };
  Status status = Status::kFailed;
  std::string bytes;  // only for kFound

  static StoredItem found(std::string bytes) { return {Status::kFound, std::move(bytes)}; }
  static StoredItem missing() { return {Status::kMissing, {}}; }
  static StoredItem failed() { return {Status::kFailed, {}}; }
};

/// A keychain item store keyed by account name under one fixed service.
/// Calls block until the store answers. Implementations are safe to call from
/// any thread; callers serialise their work themselves (the writer mutex).
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  /// The item's bytes, missing when there is no such item, or failed.
  virtual StoredItem get(const std::string& account) = 0;
  /// Creates the item or replaces its data; false when that failed.
  [[nodiscard]] virtual bool set(const std::string& account, std::string_view bytes) = 0;
  /// Removes the item; a missing item counts as removed. False when it failed.
  [[nodiscard]] virtual bool remove(const std::string& account) = 0;
};

}  // namespace vendelorbix::desktop_secrets
