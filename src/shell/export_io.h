#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace vendelorbix::shell {

/// The file calls that export writes go through. Tests swap them (see
/// ScopedExportIo) to reach failures the platform will not produce on demand;
/// the program never changes them.
struct ExportIoCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  /// Flushes data and metadata to stable storage; 0 or -1 with errno.
  int (*flush)(int fd);
  int (*truncate)(int fd, off_t length);
};

/// The calls in force. Any thread; only tests change them, before the code
/// under test runs.
const ExportIoCalls& export_io();

/// Replaces the export file calls for its lifetime. Tests only.
class ScopedExportIo {
 public:
  explicit ScopedExportIo(const ExportIoCalls& calls);
  ~ScopedExportIo();
  ScopedExportIo(const ScopedExportIo&) = delete;
  ScopedExportIo& operator=(const ScopedExportIo&) = delete;

 private:
  ExportIoCalls saved_;
};

/// The system calls themselves.
ExportIoCalls system_export_io();

/// Flushes the file's data and metadata to the storage device itself (the
/// full-flush file control where the platform has one, fsync otherwise).
/// 0, or -1 with errno set.
int full_flush(int fd);

/// How writing a whole buffer ended.
struct WriteStatus {
  int error_number = 0;     // errno of the failed write, or 0
  bool wrote_zero = false;  // the system accepted a write of zero bytes
  std::size_t written = 0;  // the bytes taken before it ended
  bool ok() const { return error_number == 0 && !wrote_zero; }
};

/// Writes every byte: continues after a short write and retries a write that
/// a signal interrupted. A descriptor in non-blocking mode ends it with EAGAIN
/// once it takes no more for now. Any thread.
WriteStatus write_all(int fd, std::string_view bytes);

/// Empties the file and flushes that to stable storage; true when both
/// worked (the flush is skipped when the emptying failed).
bool empty_and_flush(int fd);

/// Empties the file and flushes it, each tried whatever the other did; for
/// clean-up after a failure that is already being answered.
void empty_and_flush_best_effort(int fd);

}  // namespace vendelorbix::shell
