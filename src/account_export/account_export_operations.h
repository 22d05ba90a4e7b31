#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account_export/account_export_bytes.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "shell/command_result.h"
#include "support/result.h"
#include "support/unique_fd.h"
#include "support/uuid.h"

namespace vendelorbix::account_export {

/// Where the active operation stands.
enum class ExportPhase {
  kIdle,             // nothing active; a reservation is possible
  kReserved,         // an id was handed out and no save has begun with it
  kChoosing,         // a save with the current id is under way (dialog or file work)
  kCancelRequested,  // as kChoosing, but a cancel arrived: no file will be created
  kStreaming,        // the archive is open and takes appended chunks
};

/// Whether a stream write ends the archive.
enum class StreamEnd { kMore, kFinal };

/// The record behind the operations lock.
struct Operations {
  std::uint64_t current_sequence = 0;  // meaningful only while phase is not kIdle
  ExportPhase phase = ExportPhase::kIdle;
  support::Uuid instance;
  std::uint64_t last_issued = 0;                 // only ever grows
  std::optional<support::UniqueFd> bundle_file;  // present exactly while kStreaming

  /// The sequence number of an id this run handed out, or
  /// "account_export_invalid". The only parser of operation ids: the
  /// instance byte for byte, "/", then plain decimal without sign or leading
  /// zeros, at most last_issued.
  support::Result<std::uint64_t> issued_sequence(std::string_view operation_id) const;
  /// "<instance>/<n>".
  std::string operation_id(std::uint64_t sequence) const;
};

/// Admits one account-export save at a time, from reservation to release.
/// A shared handle: copies share one Operations record behind one mutex.
/// Every step takes the lock for its whole check and file work; none holds
/// it while a dialog is open. A step that ends abnormally while holding the
/// lock breaks it for the rest of the run (every step then answers
/// "account_export_cancelled"). Any thread.
class AccountExportOperations {
 public:
  explicit AccountExportOperations(support::Uuid instance);
  /// Starts from the given record (tests start it part-way).
  explicit AccountExportOperations(Operations initial);

  const support::Uuid& instance() const { return instance_; }

  /// A new operation id, or "account_export_busy" / "account_export_cancelled"
  /// / "account_export_invalid" (sequence numbers exhausted).
  support::Result<std::string> reserve();
  /// Reserved -> Choosing.
  support::Result<void> begin(std::string_view operation_id);
  /// Choosing or CancelRequested -> Idle; otherwise nothing. Never fails.
  void finish(std::string_view operation_id);
  /// Writes the single file at the chosen path (only while Choosing); the
  /// phase stays.
  support::Result<void> commit(std::string_view operation_id, std::string_view chosen_path,
                               std::span<const std::uint8_t> bytes);
  /// Creates the empty archive at the chosen path (only while Choosing) and
  /// moves to Streaming.
  support::Result<void> open_stream(std::string_view operation_id, std::string_view chosen_path);
  /// Appends at most 65,536 bytes to the archive; kFinal then flushes and
  /// closes it. A failed write or flush empties the file and ends the
  /// operation with "account_export_partial_file".
  support::Result<void> write_stream(std::string_view operation_id,
                                     std::span<const std::uint8_t> bytes, StreamEnd end);
  /// Releases the operation; true when a streaming archive was just emptied,
  /// flushed and closed.
  support::Result<bool> cancel(std::string_view operation_id);

  /// The app is ending: an archive still being written is emptied, flushed
  /// and closed as a cancel would leave it (a partial archive must never pass
  /// for an export), and from then on every step answers
  /// "account_export_cancelled", so nothing more is created or written.
  /// Waits for a step that is running. Never fails.
  void end_for_exit();

  /// The phase now (tests and diagnostics).
  ExportPhase phase() const;
  /// Whether the lock is broken.
  bool broken() const;

 private:
  struct Shared {
    std::mutex mutex;
    bool broken = false;
    bool ended = false;  // the app is exiting
    Operations record;
  };
  class Guard;
  support::Result<Operations*> common_start(Guard& guard, std::string_view operation_id,
                                            std::uint64_t& sequence);

  support::Uuid instance_;
  std::shared_ptr<Shared> shared_;
};

/// The largest append.
inline constexpr std::size_t kMaxStreamChunk = 65'536;

/// {"truncated":<bool>}.
std::string cancel_outcome_json(bool truncated);

// The command bodies (answered through the bridge).
framework::Task<shell::CommandResult> reserve_account_export(
    std::shared_ptr<AccountExportOperations> ops);
framework::Task<shell::CommandResult> append_account_export_bundle(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id,
    AccountExportBytes bytes);
framework::Task<shell::CommandResult> finish_account_export_bundle(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id);
framework::Task<shell::CommandResult> cancel_account_export(
    std::shared_ptr<AccountExportOperations> ops, std::string operation_id);

}  // namespace vendelorbix::account_export
