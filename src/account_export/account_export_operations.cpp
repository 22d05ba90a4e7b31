/*
 * Keeps the one account export under way as a phase machine behind a single mutex, and turns each
 * command step into one locked transition. reserve issues an id "instance/sequence"; begin, commit
 * or open_stream, write_stream, finish and cancel parse that id back, check that it names the
 * current operation, then move the phase: Reserved, Choosing, then Idle again after a save, or
 * Streaming until the final chunk or a cancel. A step that leaves by an exception marks the shared
 * state broken, and end_for_exit ends it. Either way, every later reserve and every step that goes
 * through common_start answers cancelled. The coroutines at the end wrap each step's result as a
 * command answer.
 */
#include "account_export/account_export_operations.h"

#include <charconv>
#include <exception>
#include <limits>

#include "account_export/account_export_files.h"
#include "shell/export_io.h"
#include "support/json/json_writer.h"

namespace vendelorbix::account_export {
namespace {

// Refusal reasons. kBusy comes only from reserve and begin, when the operation is already past the
// phase they need.
constexpr const char* kBusy = "account_export_busy";
constexpr const char* kCancelled = "account_export_cancelled";
constexpr const char* kPartialFile = "account_export_partial_file";
constexpr const char* kWriteFailed = "account_export_write_failed";

support::Error invalid() {
  return support::err(std::string(kAccountExportInvalid));
}

}  // namespace

// Parses an id of this instance. For example, with last_issued 5, "<instance>/3" gives 3, while
// "<instance>/03", "<instance>/" and "<instance>/6" are all refused.
support::Result<std::uint64_t> Operations::issued_sequence(std::string_view operation_id) const {
  const std::size_t slash = operation_id.find('/');
  if (slash == std::string_view::npos)
    return invalid();
  if (operation_id.substr(0, slash) != instance.hyphenated())
    return invalid();
  const std::string_view digits = operation_id.substr(slash + 1);
  // from_chars alone would take a leading zero; a sign or space it refuses by
  // stopping short of the end.
  if (digits.empty() || digits.front() == '0')
    return invalid();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size())
    return invalid();
  // A sequence above last_issued was never handed out, so it counts as invalid rather than as a
  // stale, cancelled operation.
  if (n > last_issued)
    return invalid();
  return n;
}

std::string Operations::operation_id(std::uint64_t sequence) const {
  return instance.hyphenated() + "/" + std::to_string(sequence);
}

// Holds the operations lock for one step and breaks it when the step leaves
// by an exception.
class AccountExportOperations::Guard {
 public:
  // Records how many exceptions are already in flight. The destructor can then tell a throw from
  // inside the step apart from unwinding that began outside it.
  explicit Guard(Shared& shared)
      : shared_(shared), lock_(shared.mutex), exceptions_(std::uncaught_exceptions()) {}
  // The body runs before lock_ is destroyed, so broken is set while the mutex is still held.
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_)
      shared_.broken = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  /// Whether every step is refused: the lock is broken or the app exits.
  bool refusing() const { return shared_.broken || shared_.ended; }
  Operations& record() { return shared_.record; }
  void end() { shared_.ended = true; }

 private:
  Shared& shared_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

AccountExportOperations::AccountExportOperations(support::Uuid instance)
    : AccountExportOperations(Operations{0, ExportPhase::kIdle, instance, 0, std::nullopt}) {}

// shared_ is a shared_ptr, so copies of this object drive the same record, lock and flags.
AccountExportOperations::AccountExportOperations(Operations initial)
    : instance_(initial.instance), shared_(std::make_shared<Shared>()) {
  shared_->record = std::move(initial);
}

// The prologue every id-taking step shares: it refuses once the state is broken or ended, then
// parses the id. sequence is written only on success, and callers must still check is_current
// themselves.
support::Result<Operations*> AccountExportOperations::common_start(Guard& guard,
                                                                   std::string_view operation_id,
                                                                   std::uint64_t& sequence) {
  if (guard.refusing())
    return support::err(kCancelled);
  Operations& ops = guard.record();
  auto n = ops.issued_sequence(operation_id);
  if (!n.ok())
    return n.error();
  sequence = *n;
  return &ops;
}

namespace {
// An id from an earlier operation fails here once a newer one has been reserved, and any id fails
// while the record is idle.
bool is_current(const Operations& ops, std::uint64_t n) {
  return ops.phase != ExportPhase::kIdle && ops.current_sequence == n;
}
}  // namespace

support::Result<std::string> AccountExportOperations::reserve() {
  Guard guard(*shared_);
  if (guard.refusing())
    return support::err(kCancelled);
  Operations& ops = guard.record();
  if (ops.phase != ExportPhase::kIdle)
    return support::err(kBusy);
  // Incrementing past the maximum would wrap to 0, so reserving stops there rather than issue
  // sequence 0.
  if (ops.last_issued == std::numeric_limits<std::uint64_t>::max())
    return invalid();
  ++ops.last_issued;
  // For example, with last_issued 4 the new operation is sequence 5, and the answer is
  // "<instance>/5".
  ops.current_sequence = ops.last_issued;
  ops.phase = ExportPhase::kReserved;
  return ops.operation_id(ops.current_sequence);
}

support::Result<void> AccountExportOperations::begin(std::string_view operation_id) {
  Guard guard(*shared_);
  std::uint64_t n = 0;
  auto ops = common_start(guard, operation_id, n);
  if (!ops.ok())
    return ops.error();
  // A stale id means its operation is gone, which is cancelled. A current id in a later phase
  // means begin was already called, which is busy.
  if (!is_current(**ops, n))
    return support::err(kCancelled);
  if ((*ops)->phase != ExportPhase::kReserved)
    return support::err(kBusy);
  (*ops)->phase = ExportPhase::kChoosing;
  return support::ok();
}

// Only Choosing and CancelRequested end here. Streaming ends through write_stream or cancel, and
// Reserved ends through cancel, so a stray finish cannot cut off an open archive. Refusals are
// silently ignored.
void AccountExportOperations::finish(std::string_view operation_id) {
  Guard guard(*shared_);
  std::uint64_t n = 0;
  auto ops = common_start(guard, operation_id, n);
  if (!ops.ok())
    return;
  Operations& record = **ops;
  if (is_current(record, n) &&
      (record.phase == ExportPhase::kChoosing || record.phase == ExportPhase::kCancelRequested)) {
    record.phase = ExportPhase::kIdle;
  }
}

support::Result<void> AccountExportOperations::commit(std::string_view operation_id,
                                                      std::string_view chosen_path,
                                                      std::span<const std::uint8_t> bytes) {
  Guard guard(*shared_);
  std::uint64_t n = 0;
  auto ops = common_start(guard, operation_id, n);
  if (!ops.ok())
    return ops.error();
  // A cancel during the dialog left CancelRequested: nothing is created.
  if (!is_current(**ops, n) || (*ops)->phase != ExportPhase::kChoosing) {
    return support::err(kCancelled);
  }
  // The phase stays Choosing whatever the write does, and the command's caller then ends the
  // operation through finish. Because the lock is held across the write, a cancel arriving
  // meanwhile waits for it.
  return write_single_file(chosen_path, bytes);
}

support::Result<void> AccountExportOperations::open_stream(std::string_view operation_id,
                                                           std::string_view chosen_path) {
  Guard guard(*shared_);
  std::uint64_t n = 0;
  auto ops = common_start(guard, operation_id, n);
  if (!ops.ok())
    return ops.error();
  Operations& record = **ops;
  if (!is_current(record, n) || record.phase != ExportPhase::kChoosing) {
    return support::err(kCancelled);
  }
  // A failed creation leaves the phase at Choosing, and the calling command ends it through
  // finish.
  auto file = create_archive(chosen_path);
  if (!file.ok())
    return file.error();
  record.bundle_file = std::move(*file);  // closes any file still held
  record.phase = ExportPhase::kStreaming;
  return support::ok();
}

support::Result<void> AccountExportOperations::write_stream(std::string_view operation_id,
                                                            std::span<const std::uint8_t> bytes,
                                                            StreamEnd end) {
  // The size is checked before taking the lock, so an oversized chunk is refused without touching
  // the record or ending the stream.
  if (bytes.size() > kMaxStreamChunk)
    return invalid();
  Guard guard(*shared_);
  std::uint64_t n = 0;
  auto ops = common_start(guard, operation_id, n);
  if (!ops.ok())
    return ops.error();
  Operations& record = **ops;
  if (!is_current(record, n) || record.phase != ExportPhase::kStreaming || !record.bundle_file) {
    return support::err(kCancelled);
  }
  const int fd = record.bundle_file->get();
  bool written = shell::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                       bytes.size()))
                     .ok();
  // Only the final chunk flushes. finish sends an empty chunk, so its write does nothing and only
  // the flush can fail.
  if (written && end == StreamEnd::kFinal)
    written = shell::export_io().flush(fd) == 0;
  if (!written) {
    // Never leave a partial archive behind: empty it, whatever that costs.
    shell::empty_and_flush_best_effort(fd);
    record.bundle_file.reset();
    record.phase = ExportPhase::kIdle;
    return support::err(kPartialFile);
  }
  // After the final flush the archive is closed and the record is idle, so any further append or
  // finish with this id answers cancelled.
  if (end == StreamEnd::kFinal) {
    record.bundle_file.reset();
    record.phase = ExportPhase::kIdle;
  }
  return support::ok();
}

support::Result<bool> AccountExportOperations::cancel(std::string_view operation_id) {
  Guard guard(*shared_);
  std::uint64_t n = 0;
  auto ops = common_start(guard, operation_id, n);
  if (!ops.ok())
    return ops.error();
  Operations& record = **ops;
  // A stale or idle operation answers false rather than an error: there was no archive to
  // truncate.
  if (!is_current(record, n))
    return false;
  switch (record.phase) {
    case ExportPhase::kIdle:
      return false;
    case ExportPhase::kReserved:
      // A reservation that never opened its dialog is simply released.
      record.phase = ExportPhase::kIdle;
      return false;
    case ExportPhase::kChoosing:
    case ExportPhase::kCancelRequested:
      // The open dialog is left alone; its command finds this and stops.
      record.phase = ExportPhase::kCancelRequested;
      return false;
    case ExportPhase::kStreaming:
      // A failed emptying keeps the archive open, so that a later append,
      // finish or cancel still reaches it.
      if (!record.bundle_file || !shell::empty_and_flush(record.bundle_file->get())) {
        return support::err(kWriteFailed);
      }
      record.bundle_file.reset();
      record.phase = ExportPhase::kIdle;
      return true;
  }
  // Reached only when phase holds a value outside the enumeration.
  return support::err(kWriteFailed);
}

void AccountExportOperations::end_for_exit() {
  Guard guard(*shared_);
  // Setting ended makes refusing() true from now on, so no later step can reopen the export.
  guard.end();
  // Also behind a broken lock: whatever the failed step left in the file must
  // not outlast the run. Nobody could retry a failed emptying now, so each
  // half is tried whatever the other did.
  Operations& record = guard.record();
  if (record.bundle_file) {
    shell::empty_and_flush_best_effort(record.bundle_file->get());
    record.bundle_file.reset();
  }
  // The record is left idle even when the state was broken, so phase() reports Idle after exit.
  record.phase = ExportPhase::kIdle;
}

// phase() and broken() lock the mutex directly rather than through Guard. They answer even while
// refusing, and a throw inside them cannot mark the state broken.
ExportPhase AccountExportOperations::phase() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record.phase;
}

bool AccountExportOperations::broken() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->broken;
}

// For example, true gives {"truncated":true}. Only cancel's result of emptying an open archive
// yields true.
std::string cancel_outcome_json(bool truncated) {
  return support::json::Writer()
      .begin_object()
      .key("truncated")
      .boolean(truncated)
      .end_object()
      .take();
}

namespace {

// A successful step answers the JSON null text, and a failed one answers its error.
shell::CommandResult null_or(const support::Result<void>& result) {
  if (!result.ok())
    return result.error();
  return std::string(shell::kJsonNull);
}

}  // namespace

// These run their step directly on the command's task. The answers are built
// outside co_return: g++ 12 destroys temporaries in co_return expressions
// twice.

framework::Task<shell::CommandResult> reserve_account_export(
    std::shared_ptr<AccountExportOperations> ops) {
  // On success the id is sent back as a quoted JSON string, which the page passes to every later
  // step.
  const support::Result<std::string> id = ops->reserve();
  shell::CommandResult result =
      id.ok() ? shell::CommandResult(support::json::quote(*id)) : shell::CommandResult(id.error());
  co_return result;
}

framework::Task<shell::CommandResult> append_account_export_bundle(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id,
    AccountExportBytes bytes) {
  shell::CommandResult result = null_or(ops->write_stream(operation_id, bytes, StreamEnd::kMore));
  co_return result;
}

framework::Task<shell::CommandResult> finish_account_export_bundle(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id) {
  // The empty span carries no bytes, so StreamEnd::kFinal alone makes this call flush and close
  // the archive.
  shell::CommandResult result = null_or(ops->write_stream(operation_id, {}, StreamEnd::kFinal));
  co_return result;
}

framework::Task<shell::CommandResult> cancel_account_export(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id) {
  // A cancel of an operation that is not current still succeeds, with truncated false, so
  // repeating a cancel is harmless.
  const support::Result<bool> truncated = ops->cancel(operation_id);
  shell::CommandResult result = truncated.ok()
                                    ? shell::CommandResult(cancel_outcome_json(*truncated))
                                    : shell::CommandResult(truncated.error());
  co_return result;
}

}  // namespace vendelorbix::account_export
