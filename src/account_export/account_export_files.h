#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account_export/account_export_bytes.h"
#include "account_export/account_export_operations.h"
#include "framework/app.h"
#include "framework/runtime.h"
#include "shell/command_result.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace vendelorbix::account_export {

/// The file name policy for proposed and chosen names: 1-255 bytes of ASCII
/// letters, digits, ".", "_" and "-"; no leading "." and no ".."; a stem
/// that is not a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
/// any case); ending in .ndjson, .json, .bin or .tar. Pure; any thread.
bool valid_file_name(std::string_view name);

/// The open directory that is to hold the chosen path's file, reached from
/// "/" without following links; "account_export_invalid" for a path without
/// parent, relative or with "..", "account_export_write_failed" when a
/// directory on the way cannot be opened. Any thread.
support::Result<support::UniqueFd> destination_parent(std::string_view chosen_path);

/// Creates the name as a new file in the directory (never an existing one,
/// never through a link), write-only in appending mode, 0600, close-on-exec; or
/// "account_export_write_failed". Any thread.
support::Result<support::UniqueFd> open_destination(int directory, std::string_view name);

/// The file work of `commit`: checks the name, creates the file, writes and
/// flushes the bytes; on a failed write or flush empties the new file and
/// answers "account_export_partial_file". The caller holds the operations
/// lock.
support::Result<void> write_single_file(std::string_view chosen_path,
                                        std::span<const std::uint8_t> bytes);

/// The file work of `open_stream`: checks the name (which must end in
/// ".tar") and creates the empty archive. The caller holds the operations
/// lock.
support::Result<support::UniqueFd> create_archive(std::string_view chosen_path);

/// Asks the person where to save: the chosen path, nothing when dismissed,
/// or "account_export_dialog_unavailable". Never holds the operations lock.
/// Runs on a runtime task.
framework::Task<support::Result<std::optional<std::string>>> choose_export_destination(
    framework::App app, framework::Window window, std::string file_name);

/// The body of `save_account_export`: one file of at most 8 MiB.
framework::Task<shell::CommandResult> save_account_export(
    framework::App app, framework::Window window, std::shared_ptr<AccountExportOperations> ops,
    std::string operation_id, std::string file_name, AccountExportBytes bytes);

/// The body of `begin_account_export_bundle`: creates the empty archive and
/// leaves the operation streaming.
framework::Task<shell::CommandResult> begin_account_export_bundle(
    framework::App app, framework::Window window, std::shared_ptr<AccountExportOperations> ops,
    std::string operation_id, std::string file_name);

}  // namespace vendelorbix::account_export
