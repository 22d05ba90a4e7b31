#include "shell/capture_export.h"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "framework/fd_wait.h"
#include "shell/export_dialog.h"
#include "shell/export_io.h"
#include "shell/export_path.h"
#include "support/ascii.h"
#include "support/io_error_kind.h"
#include "support/json/json_writer.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace vendelorbix::shell {
namespace {

constexpr std::size_t kMaxStemLength = 120;
constexpr std::string_view kFallbackName = "capture-artifact";
constexpr std::array<std::string_view, 5> kKeptExtensions = {"json", "txt", "srt", "vtt", "md"};

bool is_kept_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_';
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The text after the last "." (empty when there is none).
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::string write_failed(std::string_view kind) {
  std::string text = "export_write_failed:";
  text += kind;
  return text;
}

}  // namespace

SaveExportOutcome SaveExportOutcome::saved_at(std::string_view chosen_path) {
  SaveExportOutcome outcome{true, std::nullopt};
  if (const auto name = final_component(chosen_path))
    outcome.file_name = support::utf8_lossy(*name);
  return outcome;
}

std::string SaveExportOutcome::to_json() const {
  support::json::Writer w;
  w.begin_object().key("saved").boolean(saved).key("fileName");
  if (file_name) {
    w.string(*file_name);
  } else {
    w.null();
  }
  return w.end_object().take();
}

std::string export_file_name(std::string_view requested) {
  // Requests arrive as JSON strings and so are valid UTF-8; anything else is
  // read the lossy way so that each invalid sequence still counts as one
  // character.
  const std::string lossy =
      support::is_valid_utf8(requested) ? std::string() : support::utf8_lossy(requested);
  const std::string_view text = lossy.empty() ? requested : std::string_view(lossy);

  std::string name;
  name.reserve(std::min(text.size(), kMaxStemLength));
  bool leading = true;
  for (const char c : text) {
    if (is_continuation_byte(c))
      continue;  // part of a character already mapped
    const char mapped = is_kept_character(c) ? c : '-';
    if (leading && mapped == '.')
      continue;
    leading = false;
    name.push_back(mapped);
    if (name.size() == kMaxStemLength)
      break;
  }
  if (name.find_first_not_of("-.") == std::string::npos)
    name = kFallbackName;

  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = support::ascii_lower(extension_of(name));
    for (const std::string_view kept : kKeptExtensions) {
      if (ext == kept)
        return name;
    }
  }
  name += ".md";
  return name;
}

framework::Task<support::Result<void>> write_export(std::string path, std::string_view contents) {
  // The file stays non-blocking for its whole life. The open never waits for
  // a FIFO's reader (it fails at once with ENXIO), and a write that a pipe,
  // terminal or device cannot take yet suspends this task until it can,
  // instead of holding a worker: a reader that never reads would otherwise
  // stall every command and keep the runtime from shutting down. Regular
  // files ignore the flag and are written in one pass.
  support::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file.valid()) {
    support::Result<void> failed = support::err(write_failed(support::io_error_kind(errno)));
    co_return failed;
  }
  std::string_view rest = contents;
  WriteStatus status = write_all(file.get(), rest);
  while (status.error_number == EAGAIN) {
    rest.remove_prefix(status.written);
    const int waited = co_await framework::wait_writable(file.get());
    if (waited != 0) {
      status = WriteStatus{waited, false, 0};
      break;
    }
    status = write_all(file.get(), rest);
  }
  support::Result<void> result = support::ok();
  if (status.wrote_zero)
    result = support::err(write_failed(support::kWriteZero));
  else if (!status.ok())
    result = support::err(write_failed(support::io_error_kind(status.error_number)));
  co_return result;
}

namespace {

// The command's answer unless the dialog ended with a chosen path; nothing
// when it did, and the text is to be written there.
std::optional<CommandResult> answer_unless_chosen(const support::Result<DialogAnswer>& answer) {
  if (!answer.ok())
    return support::err("export_dialog_unavailable");
  switch (answer->end) {
    case DialogEnd::kWaiterFailed:
      return support::err("export_dialog_unavailable");
    case DialogEnd::kDismissed:
    case DialogEnd::kNoAnswer:
      return SaveExportOutcome::not_saved().to_json();
    case DialogEnd::kChosen:
      break;
  }
  return std::nullopt;
}

}  // namespace

framework::Task<CommandResult> save_capture_export(framework::App app, framework::Window window,
                                                   std::string file_name, std::string contents) {
  framework::SaveDialogOptions options;
  options.suggested_name = export_file_name(file_name);
  options.title = "Save capture artifact";
  options.filter_name = "Capture export";
  options.extensions = {support::ascii_lower(extension_of(options.suggested_name))};
  options.can_create_directories = true;
  // Named values only around co_await and co_return (see ask_save_path).
  support::Result<DialogAnswer> answer = co_await ask_save_path(app, window, std::move(options));
  std::optional<CommandResult> result = answer_unless_chosen(answer);
  if (!result) {
    // The write runs on this task, suspending it while the target cannot
    // take more.
    const support::Result<void> written = co_await write_export(answer->path, contents);
    result = written.ok() ? CommandResult(SaveExportOutcome::saved_at(answer->path).to_json())
                          : CommandResult(written.error());
  }
  CommandResult answered = std::move(*result);
  co_return answered;
}

}  // namespace vendelorbix::shell
