#include "account_export/account_export_files.h"

#include <fcntl.h>

#include <array>
#include <functional>

#include "shell/capture_export.h"
#include "shell/export_dialog.h"
#include "shell/export_io.h"
#include "shell/export_path.h"
#include "support/dir_walk.h"
#include "support/utf8.h"

namespace vendelorbix::account_export {
namespace {

constexpr const char* kWriteFailed = "account_export_write_failed";
constexpr const char* kPartialFile = "account_export_partial_file";
constexpr const char* kDialogUnavailable = "account_export_dialog_unavailable";

support::Error invalid() {
  return support::err(std::string(kAccountExportInvalid));
}

constexpr std::size_t kMaxNameLength = 255;
constexpr std::array<std::string_view, 4> kExtensions = {".ndjson", ".json", ".bin", ".tar"};

bool is_allowed_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Device names that some file systems treat specially whatever follows the
// first "."; refused everywhere so an export copies safely anywhere.
bool is_reserved_stem(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper)
    c = ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
    return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// The chosen file's name, when it is one the policy accepts.
std::optional<std::string_view> accepted_name(std::string_view chosen_path) {
  const auto name = shell::final_component(chosen_path);
  if (!name || !support::is_valid_utf8(*name) || !valid_file_name(*name))
    return std::nullopt;
  return name;
}

}  // namespace

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength)
    return false;
  if (name.front() == '.')
    return false;
  if (name.find("..") != std::string_view::npos)
    return false;
  for (const char c : name) {
    if (!is_allowed_character(c))
      return false;
  }
  if (is_reserved_stem(name.substr(0, name.find('.'))))
    return false;
  for (const std::string_view ext : kExtensions) {
    if (name.ends_with(ext))
      return true;
  }
  return false;
}

support::Result<support::UniqueFd> destination_parent(std::string_view chosen_path) {
  const auto parent = shell::parent_path(chosen_path);
  if (!parent)
    return invalid();
  auto walk = support::open_directory_nofollow(*parent);
  if (walk.ok())
    return std::move(*walk);
  if (walk.error().kind == support::FsError::Kind::kInvalidPath)
    return invalid();
  return support::err(kWriteFailed);
}

support::Result<support::UniqueFd> open_destination(int directory, std::string_view name) {
  const std::string file_name(name);
  // Export files only ever grow at their end. Appending mode keeps it so
  // after an archive was emptied by a cancel whose flush then failed: the
  // next chunk lands at the real end, not past a hole at the old offset.
  support::UniqueFd file(::openat(directory, file_name.c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  0600));
  if (!file.valid())
    return support::err(kWriteFailed);
  return file;
}

support::Result<void> write_single_file(std::string_view chosen_path,
                                        std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxAccountExportBytes)
    return invalid();
  const auto name = accepted_name(chosen_path);
  if (!name)
    return invalid();
  auto parent = destination_parent(chosen_path);
  if (!parent.ok())
    return parent.error();
  auto file = open_destination(parent->get(), *name);
  if (!file.ok())
    return file.error();
  const int fd = file->get();
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!shell::write_all(fd, data).ok() || shell::export_io().flush(fd) != 0) {
    // The file is new, so emptying it loses nothing of the person's.
    shell::empty_and_flush_best_effort(fd);
    return support::err(kPartialFile);
  }
  return support::ok();
}

support::Result<support::UniqueFd> create_archive(std::string_view chosen_path) {
  const auto name = accepted_name(chosen_path);
  if (!name || !std::string_view(*name).ends_with(".tar"))
    return invalid();
  auto parent = destination_parent(chosen_path);
  if (!parent.ok())
    return parent.error();
  return open_destination(parent->get(), *name);
}

namespace {

// g++ 12 destroys class temporaries inside co_await and co_return
// expressions twice; the coroutines below therefore only await and return
// named values, and the steps between the awaits are plain functions.

framework::SaveDialogOptions destination_dialog(const std::string& file_name) {
  framework::SaveDialogOptions options;
  options.title = "Save account export";
  options.suggested_name = file_name;
  const std::size_t dot = file_name.rfind('.');
  options.extensions = {dot == std::string::npos ? file_name : file_name.substr(dot + 1)};
  options.filter_name = "Account export";
  return options;
}

support::Result<std::optional<std::string>> destination_of(
    const support::Result<shell::DialogAnswer>& answer) {
  if (!answer.ok())
    return support::err(kDialogUnavailable);
  switch (answer->end) {
    case shell::DialogEnd::kChosen:
      return std::optional<std::string>(answer->path);
    case shell::DialogEnd::kDismissed:
      return std::optional<std::string>();
    case shell::DialogEnd::kNoAnswer:
    case shell::DialogEnd::kWaiterFailed:
      break;
  }
  return support::err(kDialogUnavailable);
}

// Ends the operation and gives the answer.
shell::CommandResult ended(AccountExportOperations& ops, const std::string& operation_id,
                           shell::CommandResult result) {
  ops.finish(operation_id);
  return result;
}

// The answer of a file task: its refusal, or write_failed when the task
// itself ended abnormally.
support::Result<void> task_outcome(const support::Result<support::Result<void>>& task) {
  if (!task.ok())
    return support::err(kWriteFailed);
  return *task;
}

}  // namespace

framework::Task<support::Result<std::optional<std::string>>> choose_export_destination(
    framework::App app, framework::Window window, std::string file_name) {
  framework::SaveDialogOptions options = destination_dialog(file_name);
  support::Result<shell::DialogAnswer> answer =
      co_await shell::ask_save_path(app, window, std::move(options));
  support::Result<std::optional<std::string>> destination = destination_of(answer);
  co_return destination;
}

namespace {

// The answer when the dialog gave no path: nothing saved, or why it failed.
shell::CommandResult no_destination(const support::Result<std::optional<std::string>>& chosen) {
  if (!chosen.ok())
    return chosen.error();
  return shell::SaveExportOutcome::not_saved().to_json();
}

// The file work of a command, given the chosen path; runs on the blocking
// pool.
using FileWork = std::function<support::Result<void>(const std::string& path)>;

// How the shared steps ended: already answered (and the operation ended), or
// with the file work done at `path`.
struct Destination {
  std::optional<shell::CommandResult> answered;
  std::string path;
};

// The steps both file commands share: begin the operation, check the
// proposed name, ask for the destination and run the file work on the
// blocking pool. Every way out but the file work's success ends the
// operation; after that success the caller decides what it leaves behind.
framework::Task<Destination> begin_and_choose(framework::App app, framework::Window window,
                                              std::shared_ptr<AccountExportOperations> ops,
                                              std::string operation_id, std::string file_name,
                                              bool name_accepted, FileWork work) {
  const support::Result<void> begun = ops->begin(operation_id);
  if (!begun.ok()) {
    Destination refused{shell::CommandResult(begun.error()), {}};
    co_return refused;
  }
  if (!name_accepted) {
    Destination refused{ended(*ops, operation_id, invalid()), {}};
    co_return refused;
  }
  support::Result<std::optional<std::string>> chosen =
      co_await choose_export_destination(app, window, file_name);
  if (!chosen.ok() || !chosen->has_value()) {
    Destination not_chosen{ended(*ops, operation_id, no_destination(chosen)), {}};
    co_return not_chosen;
  }
  std::string path = std::move(**chosen);
  auto run = [work = std::move(work), path] { return work(path); };
  support::Result<support::Result<void>> task =
      co_await app.runtime().spawn_blocking(std::move(run));
  const support::Result<void> done = task_outcome(task);
  if (!done.ok()) {
    Destination failed{ended(*ops, operation_id, done.error()), {}};
    co_return failed;
  }
  Destination worked{std::nullopt, std::move(path)};
  co_return worked;
}

}  // namespace

framework::Task<shell::CommandResult> save_account_export(
    framework::App app, framework::Window window, std::shared_ptr<AccountExportOperations> ops,
    std::string operation_id, std::string file_name, AccountExportBytes bytes) {
  const bool name_accepted = valid_file_name(file_name) && bytes.size() <= kMaxAccountExportBytes;
  auto shared_bytes = std::make_shared<const AccountExportBytes>(std::move(bytes));
  FileWork commit = [ops, operation_id, shared_bytes](const std::string& path) {
    return ops->commit(operation_id, path, *shared_bytes);
  };
  Destination destination = co_await begin_and_choose(app, window, ops, operation_id, file_name,
                                                      name_accepted, std::move(commit));
  if (destination.answered) {
    shell::CommandResult answered = std::move(*destination.answered);
    co_return answered;
  }
  // A saved file ends the operation too.
  shell::CommandResult saved =
      ended(*ops, operation_id, shell::SaveExportOutcome::saved_at(destination.path).to_json());
  co_return saved;
}

framework::Task<shell::CommandResult> begin_account_export_bundle(
    framework::App app, framework::Window window, std::shared_ptr<AccountExportOperations> ops,
    std::string operation_id, std::string file_name) {
  const bool name_accepted = valid_file_name(file_name) && file_name.ends_with(".tar");
  FileWork open = [ops, operation_id](const std::string& path) {
    return ops->open_stream(operation_id, path);
  };
  Destination destination = co_await begin_and_choose(app, window, ops, operation_id, file_name,
                                                      name_accepted, std::move(open));
  if (destination.answered) {
    shell::CommandResult answered = std::move(*destination.answered);
    co_return answered;
  }
  // An opened archive leaves the operation streaming.
  shell::CommandResult opened = shell::SaveExportOutcome{true, std::nullopt}.to_json();
  co_return opened;
}

}  // namespace vendelorbix::account_export
