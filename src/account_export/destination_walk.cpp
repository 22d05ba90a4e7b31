/*
 * Walks an absolute path from a handle on "/" with openat, one component at a time, so each step
 * must open as a directory relative to the previous handle and O_NOFOLLOW rejects a symbolic-link
 * component. Empty and "." components are skipped.
 */
#include "account_export/destination_walk.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace vendelorbix::account_export {

WalkResult open_directory_no_follow(std::string_view path) {
  WalkResult result;
  if (path.empty() || path.front() != '/') {
    result.failure = WalkFailure::kBadPath;
    return result;
  }
  support::UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    result.failure = WalkFailure::kOpenFailed;
    result.error_number = errno;
    return result;
  }
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    // Moves past the slash; with no further slash, i passes the end. For "/a/" the parts read are
    // "", "a", and the loop stops at i = 3.
    i = end + 1;
    if (part.empty() || part == ".")
      continue;
    // The walk stops at the first "..", even after earlier components opened: "/a/../b" answers
    // kBadPath.
    if (part == "..") {
      result.failure = WalkFailure::kBadPath;
      return result;
    }
    const std::string name(part);
    support::UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      result.failure = WalkFailure::kOpenFailed;
      result.error_number = errno;
      return result;
    }
    current = std::move(next);
  }
  result.directory = std::move(current);
  return result;
}

}  // namespace vendelorbix::account_export
