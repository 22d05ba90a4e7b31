#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/runtime.h"
#include "shell/command_result.h"
#include "support/result.h"

namespace vendelorbix::shell {

/// The answer of a save that may have been dismissed; also answered by the
/// account-export dialog commands.
struct SaveExportOutcome {
  bool saved = false;
  std::optional<std::string> file_name;

  /// Nothing was saved.
  static SaveExportOutcome not_saved() { return {}; }
  /// Saved; the name is the final component of the chosen path (with invalid
  /// UTF-8 replaced by U+FFFD), or null when it has none.
  static SaveExportOutcome saved_at(std::string_view chosen_path);

  /// Compact JSON, `saved` first: {"saved":false,"fileName":null}.
  std::string to_json() const;
};

/// The safe file name for a requested one: only ASCII letters, digits, "."
/// and "_" survive (any other character becomes one "-"), leading "." are
/// dropped, at most 120 characters are kept, an empty or punctuation-only
/// result becomes "capture-artifact", and ".md" is appended unless the name
/// ends in .json, .txt, .srt, .vtt or .md (in any case). Pure; any thread.
std::string export_file_name(std::string_view requested);

/// Creates the file (default permissions) or truncates an existing one and
/// writes every byte; no flush. The open never waits (a FIFO without a
/// reader fails at once), and while the target takes no more for now (a pipe
/// whose reader is slow or stuck) the task is suspended without holding a
/// thread; a runtime shutdown drops it there. Fails with
/// "export_write_failed:<kind>". Runs on a runtime task; `contents` must
/// outlive it.
framework::Task<support::Result<void>> write_export(std::string path, std::string_view contents);

/// The body of `save_capture_export`: asks where to save the text and writes
/// it there; answers SaveExportOutcome, "export_dialog_unavailable" or
/// "export_write_failed:<kind>". Runs on a runtime task.
framework::Task<CommandResult> save_capture_export(framework::App app, framework::Window window,
                                                   std::string file_name, std::string contents);

}  // namespace vendelorbix::shell
