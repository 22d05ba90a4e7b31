#include "shell/export_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vendelorbix::shell {
namespace {

ExportIoCalls& calls_in_force() {
  static ExportIoCalls calls = system_export_io();
  return calls;
}

// One write call never asks for more than the kernel takes in one go.
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;

}  // namespace

int full_flush(int fd) {
#ifdef F_FULLFSYNC
  // fsync only reaches the drive's cache here; the full flush reaches the
  // medium.
  if (::fcntl(fd, F_FULLFSYNC) == 0)
    return 0;
  return -1;
#else
  return ::fsync(fd);
#endif
}

ExportIoCalls system_export_io() {
  return ExportIoCalls{::write, full_flush, ::ftruncate};
}

const ExportIoCalls& export_io() {
  return calls_in_force();
}

ScopedExportIo::ScopedExportIo(const ExportIoCalls& calls) : saved_(calls_in_force()) {
  calls_in_force() = calls;
}

ScopedExportIo::~ScopedExportIo() {
  calls_in_force() = saved_;
}

WriteStatus write_all(int fd, std::string_view bytes) {
  const ExportIoCalls& io = export_io();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::string_view rest = bytes.substr(written);
    const ssize_t n = io.write(fd, rest.data(), std::min(rest.size(), kMaxWriteChunk));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // A failure must never read as success, even without an errno.
      return WriteStatus{errno != 0 ? errno : EIO, false, written};
    }
    if (n == 0)
      return WriteStatus{0, true, written};
    written += static_cast<std::size_t>(n);
  }
  return WriteStatus{0, false, written};
}

bool empty_and_flush(int fd) {
  const ExportIoCalls& io = export_io();
  if (io.truncate(fd, 0) != 0)
    return false;
  return io.flush(fd) == 0;
}

void empty_and_flush_best_effort(int fd) {
  const ExportIoCalls& io = export_io();
  (void)io.truncate(fd, 0);
  (void)io.flush(fd);
}

}  // namespace vendelorbix::shell
