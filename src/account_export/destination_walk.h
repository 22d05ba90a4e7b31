#pragma once

#include <string_view>

#include "support/unique_fd.h"

namespace vendelorbix::account_export {

/// Why a walk did not reach its directory.
enum class WalkFailure {
  kNone,
  kBadPath,     // relative, or holding a ".." component
  kOpenFailed,  // "/" or a component could not be opened as a real directory
};

struct WalkResult {
  support::UniqueFd directory;  // valid exactly when failure is kNone
  WalkFailure failure = WalkFailure::kNone;
  int error_number = 0;  // errno of the failed open
};

/// Opens the directory at an absolute path from "/" one component at a time
/// without following symbolic links: every component is opened read-only
/// relative to the previous handle, must be a directory, and a symbolic link
/// fails the open even when it points to a directory. Repeated "/" count as
/// one and "." components are skipped; ".." is refused where the walk meets
/// it. Every handle is close-on-exec and only the answered one stays open.
/// Any thread.
WalkResult open_directory_no_follow(std::string_view absolute_path);

}  // namespace vendelorbix::account_export
