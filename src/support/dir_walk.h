#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/unique_fd.h"

namespace vendelorbix::support {

/// Why a file-system step failed. Callers that answer codes map the kind;
/// `detail` names the call and the component for internal diagnostics.
struct FsError {
  enum class Kind {
    kInvalidPath,  // relative where an absolute path is needed, or a ".." component
    kSystem,       // a system call failed; `error_number` holds its errno
  };
  Kind kind = Kind::kSystem;
  int error_number = 0;
  std::string detail;
};

/// A value or an FsError.
template <class T>
class [[nodiscard]] FsResult {
 public:
  FsResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  FsResult(FsError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const FsError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, FsError> v_;
};

/// A path cut before its last name, the way path iteration sees it: repeated
/// separators count as one, "." components are skipped, a trailing separator
/// is ignored. `parent` is empty for a bare relative name.
struct PathSplit {
  std::string parent;
  std::string name;
};

/// Splits off the last name. Nothing when there is none: the empty path, "/"
/// alone, or a path whose last component is "..". Any thread.
std::optional<PathSplit> split_last_name(std::string_view path);

/// Opens an absolute directory path from "/" one component at a time, never
/// following a symbolic link (a link anywhere on the way fails with ELOOP or
/// ENOTDIR). "." and repeated separators are skipped; a ".." component is
/// refused as kInvalidPath when the walk reaches it, as is a relative path
/// before anything is opened. Every handle is close-on-exec; handles opened
/// on the way are closed on every way out. Nothing is created. Any thread.
FsResult<UniqueFd> open_directory_nofollow(std::string_view absolute_path);

/// Opens `name` (one plain component) inside `dir_fd` as a directory, read
/// only, without following a symbolic link. Any thread.
FsResult<UniqueFd> open_directory_at(int dir_fd, const std::string& name);

enum class IfExists { kFail, kAccept };

/// Creates the folder `name` inside `dir_fd` with `mode` (the umask applies).
/// With IfExists::kAccept anything already under the name counts as success;
/// the caller opens and checks it. Any thread.
FsResult<std::monostate> make_directory_at(int dir_fd, const std::string& name, mode_t mode,
                                           IfExists if_exists);

enum class FileAccess { kRead, kWrite, kReadWrite };
enum class FileCreation {
  kOpenExisting,     // the file must exist
  kCreateIfMissing,  // an existing file is opened unchanged (no truncation)
  kCreateNew,        // fails with EEXIST when anything is under the name
};

/// Opens or creates the file `name` inside `dir_fd`, never following a
/// symbolic link, never truncating or appending, close-on-exec; `mode` is
/// used when the file is created (the umask applies). Any thread.
FsResult<UniqueFd> open_file_at(int dir_fd, const std::string& name, FileAccess access,
                                FileCreation creation, mode_t mode = 0600);

/// The metadata of `name` inside `dir_fd` without following a symbolic link;
/// nothing when no entry has that name. Any thread.
FsResult<std::optional<struct stat>> lookup_at(int dir_fd, const std::string& name);

/// The metadata of an open handle. Any thread.
FsResult<struct stat> stat_handle(int fd);

}  // namespace vendelorbix::support
