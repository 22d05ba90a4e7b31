#pragma once

#include <string>

#include "desktop_secrets/secret_store.h"

namespace vendelorbix::desktop_secrets {

/// The service every session-secret item is stored under.
inline constexpr const char* kSecretService = "com.vendelorbix.desktop.supabase";

/// The platform keychain: on Linux the Secret Service (through libsecret),
/// one generic item per account with the attributes "service" and "account",
/// its data stored as raw bytes. An item is found by those two attributes
/// alone, whatever its schema name or collection, and `set` replaces the data
/// of the item found; only a new item is created, in the default collection.
/// Nothing is kept between calls. A locked item, a locked default collection
/// (even when the search finds nothing, as some services hide locked items),
/// an unreachable service and an account with more than one matching item are
/// failures, never "missing"; the store never prompts the person. Any thread.
class NativeStore final : public SecretStore {
 public:
  /// `service` is fixed in the product; tests pass their own so that runs in
  /// parallel do not share items.
  explicit NativeStore(std::string service = kSecretService) : service_(std::move(service)) {}

  StoredItem get(const std::string& account) override;
  bool set(const std::string& account, std::string_view bytes) override;
  bool remove(const std::string& account) override;

 private:
  std::string service_;
};

}  // namespace vendelorbix::desktop_secrets
