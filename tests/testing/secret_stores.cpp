#include "testing/secret_stores.h"

#include <new>

namespace vendelorbix::testing {

using desktop_secrets::StoredItem;

StoredItem MemoryStore::get(const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  if (it == items_.end())
    return StoredItem::missing();
  return StoredItem::found(it->second);
}

bool MemoryStore::set(const std::string& account, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  items_[account] = std::string(bytes);
  return true;
}

bool MemoryStore::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  items_.erase(account);
  return true;
}

std::map<std::string, std::string> MemoryStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void MemoryStore::put(const std::string& account, std::string bytes) {
  std::lock_guard lock(mutex_);
  items_[account] = std::move(bytes);
}

void FaultStore::set_plan(Plan plan) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as no plan, so begin() treats it as kNone rather than calling an
  // empty std::function.
  plan_ = plan ? std::make_shared<Plan>(std::move(plan)) : nullptr;
}

void FaultStore::set_corrupt(Corrupt corrupt) {
  std::lock_guard lock(mutex_);
  corrupt_ = corrupt ? std::make_shared<Corrupt>(std::move(corrupt)) : nullptr;
}

void FaultStore::set_hook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
}

// Numbers start at 1, so n = 0 never matches and turns fault injection off.
void FaultStore::fail_operation(std::size_t n) {
  set_plan([n](std::size_t i, StoreOp, const std::string&) {
    return i == n ? Fault::kFailBefore : Fault::kNone;
  });
}

std::size_t FaultStore::operations() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void FaultStore::reset_count() {
  std::lock_guard lock(mutex_);
  count_ = 0;
}

FaultStore::Fault FaultStore::begin(StoreOp op, const std::string& account) {
  std::shared_ptr<Plan> plan;
  std::shared_ptr<Hook> hook;
  std::size_t n;
  {
    std::lock_guard lock(mutex_);
    // The count goes up before the plan is asked, so a thrown or failed operation still takes its
    // number; fail_operation(2) fails the second call of any kind.
    n = ++count_;
    plan = plan_;
    hook = hook_;
  }
  const Fault fault = plan ? (*plan)(n, op, account) : Fault::kNone;
  if (fault == Fault::kThrow)
    throw std::bad_alloc();
  // The hook runs without the mutex so that it may block or call back.
  if (hook)
    (*hook)(n, op, account);
  return fault;
}

StoredItem FaultStore::get(const std::string& account) {
  const Fault fault = begin(StoreOp::kGet, account);
  if (fault == Fault::kFailBefore)
    return StoredItem::failed();
  if (fault == Fault::kSkip)
    return StoredItem::missing();
  // kFailAfter still lets the inner store do the read; only the answer is failed.
  StoredItem item = inner_->get(account);
  if (fault == Fault::kFailAfter)
    return StoredItem::failed();
  std::shared_ptr<Corrupt> corrupt;
  {
    std::lock_guard lock(mutex_);
    corrupt = corrupt_;
  }
  // Only found items pass through the corrupting callable; missing or failed answers have no bytes
  // to rewrite.
  if (corrupt && item.status == StoredItem::Status::kFound)
    (*corrupt)(account, item.bytes);
  return item;
}

bool FaultStore::set(const std::string& account, std::string_view bytes) {
  const Fault fault = begin(StoreOp::kSet, account);
  if (fault == Fault::kFailBefore)
    return false;
  if (fault == Fault::kSkip)
    return true;
  const bool ok = inner_->set(account, bytes);
  // A kFailAfter set or remove has already changed the inner store but still answers false.
  return ok && fault != Fault::kFailAfter;
}

bool FaultStore::remove(const std::string& account) {
  const Fault fault = begin(StoreOp::kRemove, account);
  if (fault == Fault::kFailBefore)
    return false;
  if (fault == Fault::kSkip)
    return true;
  const bool ok = inner_->remove(account);
  return ok && fault != Fault::kFailAfter;
}

}  // namespace vendelorbix::testing
