#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "desktop_secrets/secret_store.h"

namespace vendelorbix::testing {

/// Keychain items in memory. Any thread.
class MemoryStore : public desktop_secrets::SecretStore {
 public:
  desktop_secrets::StoredItem get(const std::string& account) override;
  bool set(const std::string& account, std::string_view bytes) override;
  bool remove(const std::string& account) override;

  /// Every item, by account (a copy).
  std::map<std::string, std::string> items() const;
  void put(const std::string& account, std::string bytes);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

/// The store operations, for fault plans.
enum class StoreOp { kGet, kSet, kRemove };

/// Wraps a store and changes what chosen operations do. Operations are
/// numbered from 1 in call order, over all three kinds. Any thread.
class FaultStore : public desktop_secrets::SecretStore {
 public:
  enum class Fault {
    kNone,
    kFailBefore,  // answer failed without reaching the inner store
    kFailAfter,   // reach the inner store, then answer failed anyway
    kSkip,        // answer success without reaching the inner store (a lying store)
    kThrow,       // throw std::bad_alloc, as an exhausted memory would
  };
  /// Decides the fault of each operation: (number, kind, account).
  using Plan = std::function<Fault(std::size_t, StoreOp, const std::string&)>;
  /// Rewrites the bytes that a successful get answers.
  using Corrupt = std::function<void(const std::string& account, std::string& bytes)>;
  /// Runs before each operation reaches the inner store (after the plan).
  using Hook = std::function<void(std::size_t, StoreOp, const std::string&)>;

  explicit FaultStore(std::shared_ptr<desktop_secrets::SecretStore> inner)
      : inner_(std::move(inner)) {}

  void set_plan(Plan plan);
  void set_corrupt(Corrupt corrupt);
  void set_hook(Hook hook);
  /// Fails (kFailBefore) exactly operation n; 0 turns it off.
  void fail_operation(std::size_t n);
  std::size_t operations() const;
  void reset_count();

  desktop_secrets::StoredItem get(const std::string& account) override;
  bool set(const std::string& account, std::string_view bytes) override;
  bool remove(const std::string& account) override;

 private:
  Fault begin(StoreOp op, const std::string& account);

  std::shared_ptr<desktop_secrets::SecretStore> inner_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  // Shared so that a call runs the one stateful callable, outside the mutex.
  std::shared_ptr<Plan> plan_;
  std::shared_ptr<Corrupt> corrupt_;
  std::shared_ptr<Hook> hook_;
};

}  // namespace vendelorbix::testing
