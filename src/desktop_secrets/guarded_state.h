#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace vendelorbix::desktop_secrets {

/// A value behind a blocking mutex that carries a poisoned mark: set when an
/// exception unwinds through a holder's scope, never cleared. A poisoned
/// state cannot be entered again, so no one sees a half-made change. Any
/// thread; never hold an Access across a co_await.
template <class T>
class GuardedState {
 public:
  template <class... Args>
  explicit GuardedState(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Access {
   public:
    explicit Access(GuardedState& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Access(Access&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    Access& operator=(Access&&) = delete;
    ~Access() {
      // More exceptions in flight than when the lock was taken: this scope
      // is being left abnormally while the value may be half changed.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = true;
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    GuardedState* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  /// Blocks for the mutex; nothing (with the mutex released again) when the
  /// state is poisoned.
  std::optional<Access> lock() {
    std::optional<Access> access;
    access.emplace(*this);
    if (poisoned_)
      access.reset();
    return access;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace vendelorbix::desktop_secrets
