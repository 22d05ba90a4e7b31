/*
 * Wraps the POSIX at-relative calls so paths can be walked and files opened from held directory
 * handles, without following symbolic links. Paths are cut into components, with "." and empty
 * parts dropped. open_directory_nofollow walks from "/" one component at a time, and the other
 * helpers act on one name inside an open handle. Failures become FsError, carrying errno and a
 * text naming the call and component.
 */
#include "support/dir_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vendelorbix::support {

namespace {

FsError system_error(const char* call, std::string_view name) {
  // errno is saved before the string work, which could change it.
  const int code = errno;
  std::string detail = call;
  detail += " ";
  detail += name;
  detail += ": ";
  detail += std::strerror(code);
  return FsError{FsError::Kind::kSystem, code, std::move(detail)};
}

FsError invalid_path(std::string detail) {
  return FsError{FsError::Kind::kInvalidPath, 0, std::move(detail)};
}

// The components after the root, "." and empty ones dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Using <= lets the loop take the part after the last '/', even an empty one. For example,
  // "/a//b/" yields "", "a", "", "b" and "", and only "a" and "b" are kept.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".")
      out.push_back(part);
    start = end + 1;
  }
  return out;
}

// Repeats a call that a signal interrupted; every other outcome is final.
template <class F>
int retry_eintr(F call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::optional<PathSplit> split_last_name(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts = components(path);
  if (parts.empty() || parts.back() == "..")
    return std::nullopt;
  PathSplit out;
  out.name = std::string(parts.back());
  parts.pop_back();
  // For "/a/b" the parent becomes "/a" and the name "b". For "/b" the parent is "/" alone, and for
  // "b" it is empty.
  if (absolute)
    out.parent.push_back('/');  // assigning "/" trips a false -Wrestrict in g++ 12 -O3
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      out.parent += '/';
    out.parent += parts[i];
  }
  return out;
}

FsResult<UniqueFd> open_directory_nofollow(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return invalid_path("not an absolute path");
  }
  UniqueFd current(retry_eintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!current.valid())
    return system_error("open", "/");
  // Each component is opened relative to the previous handle, so a link placed anywhere on the way
  // makes the walk fail instead of being followed.
  for (std::string_view part : components(absolute_path)) {
    if (part == "..")
      return invalid_path("a \"..\" component");
    FsResult<UniqueFd> next = open_directory_at(current.get(), std::string(part));
    if (!next)
      return next;
    current = std::move(*next);
  }
  return current;
}

FsResult<UniqueFd> open_directory_at(int dir_fd, const std::string& name) {
  const int fd = retry_eintr([&] {
    return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0)
    return system_error("openat", name);
  return UniqueFd(fd);
}

FsResult<std::monostate> make_directory_at(int dir_fd, const std::string& name, mode_t mode,
                                           IfExists if_exists) {
  if (retry_eintr([&] { return ::mkdirat(dir_fd, name.c_str(), mode); }) == 0) {
    return std::monostate{};
  }
  // EEXIST counts as success whatever kind of entry holds the name, so the caller must open and
  // check it.
  if (errno == EEXIST && if_exists == IfExists::kAccept)
    return std::monostate{};
  return system_error("mkdirat", name);
}

FsResult<UniqueFd> open_file_at(int dir_fd, const std::string& name, FileAccess access,
                                FileCreation creation, mode_t mode) {
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  switch (access) {
    case FileAccess::kRead:
      flags |= O_RDONLY;
      break;
    case FileAccess::kWrite:
      flags |= O_WRONLY;
      break;
    case FileAccess::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  switch (creation) {
    case FileCreation::kOpenExisting:
      break;
    case FileCreation::kCreateIfMissing:
      flags |= O_CREAT;
      break;
    case FileCreation::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  // mode is always passed, but the system only uses it when O_CREAT actually creates the file.
  const int fd = retry_eintr([&] { return ::openat(dir_fd, name.c_str(), flags, mode); });
  if (fd < 0)
    return system_error("openat", name);
  return UniqueFd(fd);
}

FsResult<std::optional<struct stat>> lookup_at(int dir_fd, const std::string& name) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports on a link itself, so a link shows as S_IFLNK rather than as its
  // target.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::optional<struct stat>(st);
  }
  // A missing entry is a success with no metadata; every other failure is an error.
  if (errno == ENOENT)
    return std::optional<struct stat>();
  return system_error("fstatat", name);
}

FsResult<struct stat> stat_handle(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return system_error("fstat", "<handle>");
  return st;
}

}  // namespace vendelorbix::support
