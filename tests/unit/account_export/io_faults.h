#pragma once

// Stand-ins for the export file calls that fail the way a full or broken disk
// does, for tests that swap them in through shell::ScopedExportIo.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace vendelorbix::testing {

inline ssize_t write_fails_enospc(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

inline int flush_fails(int) {
  errno = EIO;
  return -1;
}

inline int truncate_fails(int, off_t) {
  errno = EIO;
  return -1;
}

}  // namespace vendelorbix::testing
