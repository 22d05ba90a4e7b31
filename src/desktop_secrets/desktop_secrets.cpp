/*
 * Guards one stored secret with an epoch fence. Every answer carries an epoch made of the instance
 * text and a generation number. Set and delete must present the current epoch, and delete advances
 * the generation and marks the fence retired until its wipe succeeds. Store reads, writes and
 * wipes run while the writer lock is held, but the fence lock is taken only briefly around checks.
 * A delete can therefore advance the fence while a get or set is inside its store call, so each of
 * them checks the fence again afterwards.
 */
#include "desktop_secrets/desktop_secrets.h"

#include <limits>

#include "desktop_secrets/keychain_layout.h"
#include "support/json/json_writer.h"

namespace vendelorbix::desktop_secrets {

// available_ records once whether a writer descriptor was given; without one, get answers an
// unavailable snapshot and set and delete answer unavailable.
DesktopSecrets::DesktopSecrets(std::string instance, std::shared_ptr<SecretStore> store,
                               std::optional<support::UniqueFd> writer)
    : instance_(std::move(instance)),
      store_(std::move(store)),
      writer_(std::move(writer)),
      available_(writer_.lock().value()->has_value()) {}

// Instance "a" at generation 3 gives "a/3", so one text comparison checks both parts.
std::string DesktopSecrets::epoch_text(std::uint64_t generation) const {
  return instance_ + "/" + std::to_string(generation);
}

// Passes only with a writer present, a fence that is not retired, and an epoch naming the current
// generation.
support::Result<void> DesktopSecrets::current(const std::string& epoch) {
  if (!available_)
    return support::err(kSecretUnavailable);
  auto fence = fence_.lock();
  if (!fence)
    return support::err(kSecretUnavailable);
  if ((*fence)->retired || epoch != epoch_text((*fence)->generation)) {
    return support::err(kSecretRetired);
  }
  return support::ok();
}

// A retired fence hides the value and marks the snapshot unavailable, but the current epoch is
// still reported, which is the epoch the next delete must present.
support::Result<DesktopSecrets::Snapshot> DesktopSecrets::snapshot(std::optional<std::string> value,
                                                                   bool readable) {
  auto fence = fence_.lock();
  if (!fence)
    return support::err(kSecretUnavailable);
  const bool retired = (*fence)->retired;
  return Snapshot{epoch_text((*fence)->generation), retired ? std::nullopt : std::move(value),
                  readable && available_ && !retired};
}

// A missing value is written as JSON null, so an absent secret and an empty one stay distinct.
std::string DesktopSecrets::to_json(const Snapshot& snapshot) {
  support::json::Writer w;
  w.begin_object();
  w.key("epoch").string(snapshot.epoch);
  w.key("value");
  if (snapshot.value) {
    w.string(*snapshot.value);
  } else {
    w.null();
  }
  w.key("available").boolean(snapshot.available);
  w.end_object();
  return w.take();
}

shell::CommandResult DesktopSecrets::get() {
  support::Result<Snapshot> first = snapshot(std::nullopt, true);
  if (!first.ok())
    return first.error();
  // An unavailable or retired secret is answered without touching the store.
  if (!first->available)
    return to_json(*first);

  auto writer = writer_.lock();
  if (!writer)
    return support::err(kSecretUnavailable);
  // A delete may land between the first snapshot and taking the writer lock; the answer is then a
  // fresh snapshot without a value.
  if (!current(first->epoch).ok()) {
    support::Result<Snapshot> closed = snapshot(std::nullopt, false);
    if (!closed.ok())
      return closed.error();
    return to_json(*closed);
  }
  ReadOutcome read = read_secret(*store_);

  // One look at the fence after the read: a delete that began meanwhile
  // advanced it, and then the value read must not be answered.
  auto fence = fence_.lock();
  if (!fence)
    return support::err(kSecretUnavailable);
  Snapshot answer;
  answer.epoch = epoch_text((*fence)->generation);
  if (!(*fence)->retired && answer.epoch == first->epoch) {
    if (read.status == ReadOutcome::Status::kPresent)
      answer.value = std::move(read.value);
    // An absent secret still counts as available, with a null value; only a failed read reports
    // unavailable.
    answer.available = read.status != ReadOutcome::Status::kFailed;
  }
  return to_json(answer);
}

shell::CommandResult DesktopSecrets::set(const std::string& epoch, const std::string& value) {
  if (value.size() > kMaxValueBytes)
    return support::err(kSecretInvalid);
  // A stale epoch is refused here without waiting for the writer lock.
  if (auto verdict = current(epoch); !verdict.ok())
    return verdict.error();

  auto writer = writer_.lock();
  if (!writer)
    return support::err(kSecretUnavailable);
  // Checked again because a delete may have advanced the fence while this call waited for the
  // writer.
  if (auto verdict = current(epoch); !verdict.ok())
    return verdict.error();
  const WriteOutcome written = write_secret(*store_, value, [&] { return current(epoch); });
  switch (written.status) {
    case WriteOutcome::Status::kRefused:
      return support::err(written.refusal);
    case WriteOutcome::Status::kFailed:
      return support::err(kSecretUnavailable);
    case WriteOutcome::Status::kSucceeded:
      break;
  }
  // A delete that began after the manifest write wins: it removes the value.
  if (auto verdict = current(epoch); !verdict.ok())
    return verdict.error();
  return std::string(shell::kJsonNull);
}

shell::CommandResult DesktopSecrets::remove(const std::string& epoch) {
  if (!available_)
    return support::err(kSecretUnavailable);
  std::uint64_t generation;
  {
    // The retired flag is not consulted: a delete with the current epoch
    // is how a retired fence opens again.
    auto fence = fence_.lock();
    if (!fence)
      return support::err(kSecretUnavailable);
    if (epoch != epoch_text((*fence)->generation))
      return support::err(kSecretRetired);
    // Refused instead of letting the generation wrap to zero, which could make an old epoch text
    // current again.
    if ((*fence)->generation == std::numeric_limits<std::uint64_t>::max()) {
      return support::err(kSecretUnavailable);
    }
    // Advancing before the wipe makes every outstanding epoch stale at once: "a/3" becomes "a/4",
    // and later checks against "a/3" fail.
    generation = ++(*fence)->generation;
    (*fence)->retired = true;
  }

  auto writer = writer_.lock();
  if (!writer)
    return support::err(kSecretUnavailable);
  const bool deleted = wipe_secret(*store_);
  {
    // After a failed wipe the fence stays retired, so get hides the value and set refuses until a
    // delete with the new epoch succeeds.
    auto fence = fence_.lock();
    if (!fence)
      return support::err(kSecretUnavailable);
    // A later delete owns the fence now; its own wipe decides.
    if ((*fence)->generation == generation)
      (*fence)->retired = !deleted;
  }

  support::json::Writer w;
  w.begin_object();
  // The answer carries the new epoch, which a retried delete or a later set must present.
  w.key("epoch").string(epoch_text(generation));
  w.key("deleted").boolean(deleted);
  w.end_object();
  return w.take();
}

// Taking the shared pointer by value keeps the object alive in the coroutine frame for the whole
// command.
framework::Task<shell::CommandResult> desktop_secret_get(std::shared_ptr<DesktopSecrets> secrets) {
  co_return secrets->get();
}

framework::Task<shell::CommandResult> desktop_secret_set(std::shared_ptr<DesktopSecrets> secrets,
                                                         std::string epoch, std::string value) {
  co_return secrets->set(epoch, value);
}

framework::Task<shell::CommandResult> desktop_secret_delete(std::shared_ptr<DesktopSecrets> secrets,
                                                            std::string epoch) {
  co_return secrets->remove(epoch);
}

}  // namespace vendelorbix::desktop_secrets
