#include "shell/session_writer_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/dir_walk.h"

namespace vendelorbix::shell {

namespace {
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kGroupOtherWrite = 022;
constexpr mode_t kGroupOtherAny = 077;
}  // namespace

std::optional<support::UniqueFd> acquire_session_writer_lock(const framework::App& app) {
  support::Result<std::string> folder = app.app_local_data_dir();
  if (!folder.ok())
    return std::nullopt;
  return acquire_session_writer_lock_at(*folder);
}

// Each step ends the attempt on failure; the handles close as they go out of
// scope, and nothing found on disk is changed or removed.
std::optional<support::UniqueFd> acquire_session_writer_lock_at(std::string_view folder) {
  std::optional<support::PathSplit> split = support::split_last_name(folder);
  if (!split || split->parent.empty())
    return std::nullopt;
  auto parent = support::open_directory_nofollow(split->parent);
  if (!parent)
    return std::nullopt;

  if (!support::make_directory_at(parent->get(), split->name, kFolderMode,
                                  support::IfExists::kAccept)) {
    return std::nullopt;
  }
  auto dir = support::open_directory_at(parent->get(), split->name);
  if (!dir)
    return std::nullopt;
  auto dir_stat = support::stat_handle(dir->get());
  if (!dir_stat || (dir_stat->st_mode & kGroupOtherWrite) != 0)
    return std::nullopt;

  // The no-follow open below would refuse a link on its own; the look-up
  // also keeps a fifo or device from ever being opened.
  auto existing = support::lookup_at(dir->get(), kSessionWriterLockName);
  if (!existing)
    return std::nullopt;
  if (existing->has_value() && !S_ISREG((*existing)->st_mode))
    return std::nullopt;

  auto file =
      support::open_file_at(dir->get(), kSessionWriterLockName, support::FileAccess::kReadWrite,
                            support::FileCreation::kCreateIfMissing, kFileMode);
  if (!file)
    return std::nullopt;
  auto file_stat = support::stat_handle(file->get());
  if (!file_stat || !S_ISREG(file_stat->st_mode) || (file_stat->st_mode & kGroupOtherAny) != 0 ||
      file_stat->st_nlink != 1) {
    return std::nullopt;
  }

  int rc;
  do {
    rc = ::flock(file->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return std::nullopt;
  return std::move(*file);
}

}  // namespace vendelorbix::shell
