#pragma once

// Large byte payloads of the bridge travel in a sealed memfd passed with the
// user message (gtk/bridge_wire.h): WebKit then copies no bytes through its
// own shared memory. The HTTP facility receives a response body straight
// into such a file, so a chunk goes to the page without a copy. POSIX only,
// so that the web process extension can use it too.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vendelorbix::framework {

/// Payloads from this size on go in a memfd; smaller ones inside the message.
/// From this size on the memfd was ahead each way, below it neither was
/// (the figures: bench/README.md, "HTTP bodies through the page").
inline constexpr std::size_t kSharedBytesThreshold = std::size_t{128} << 10;

/// The seals every shared payload carries: its size and bytes are fixed for
/// good, so the reader reads what the writer wrote, whole.
inline constexpr int kSharedBytesSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

/// The seals of an answer the host received into its file over a while (a
/// response chunk): writes are sealed off from here on instead. F_SEAL_WRITE
/// first waits for every page of the file to be free of other references,
/// and pages that sat for a while can be held by the kernel's own memory
/// management (reclaim, compaction): the seal then waited tens of
/// milliseconds and failed. Only the host, which the page trusts anyway,
/// writes such a file, and nothing has it mapped writable, so its bytes are
/// fixed all the same.
inline constexpr int kSharedAnswerSeals =
    F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

/// Who wrote a shared payload, and so which seals it must carry.
enum class SharedBytesFrom {
  kPage,  // kSharedBytesSeals: the page's process, which the host does not trust
  kHost,  // kSharedAnswerSeals or kSharedBytesSeals
};

/// A new, empty memfd that can be sealed; -1 if one could not be made.
inline int new_shared_bytes_file() {
  return memfd_create("vx-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

/// Appends `size` bytes to the file; false if they could not all be written.
inline bool append_shared_bytes(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t wrote = write(fd, next, left);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    next += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return true;
}

/// Seals the file as every shared payload is sealed: from here on nobody
/// can change it.
inline bool seal_shared_bytes(int fd) {
  return fcntl(fd, F_ADD_SEALS, kSharedBytesSeals) == 0;
}

/// Seals a file the host filled over a while, to go to the page as an
/// answer (kSharedAnswerSeals). Never waits.
inline bool seal_shared_answer(int fd) {
  return fcntl(fd, F_ADD_SEALS, kSharedAnswerSeals) == 0;
}

/// A memfd holding `size` bytes, sealed; -1 if one could not be made.
inline int shared_bytes(const void* data, std::size_t size) {
  const int fd = new_shared_bytes_file();
  if (fd < 0)
    return -1;
  if (!append_shared_bytes(fd, data, size) || !seal_shared_bytes(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

/// The size of a shared payload, or -1 when `fd` is not a memfd sealed as
/// shared_bytes() seals it (or, `from` the host, as seal_shared_answer()
/// does) or holds more than `limit` bytes. Only such a file is read: a pipe,
/// a socket or a device could block the reader or answer without end, and an
/// unsealed file could change size while it is read. Any thread.
inline std::int64_t shared_bytes_size(int fd, std::size_t limit,
                                      SharedBytesFrom from = SharedBytesFrom::kPage) {
  const int seals = fcntl(fd, F_GET_SEALS);
  const bool sealed =
      seals >= 0 &&
      ((seals & kSharedBytesSeals) == kSharedBytesSeals ||
       (from == SharedBytesFrom::kHost && (seals & kSharedAnswerSeals) == kSharedAnswerSeals));
  if (!sealed)
    return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > limit)
    return -1;
  return info.st_size;
}

/// Maps the first `size` bytes of a shared payload read-only, reading none of
/// them: each page is read when it is first touched, and the mapping keeps
/// the bytes after `fd` is closed. Null when it cannot be mapped or `size`
/// is 0; undo with unmap_shared_bytes(). Private, because a shared mapping
/// of a write-sealed memfd is refused before Linux 6.7; the seals keep the
/// bytes fixed all the same. Any thread.
inline const void* map_shared_bytes(int fd, std::size_t size) {
  if (size == 0)
    return nullptr;
  void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  return address == MAP_FAILED ? nullptr : address;
}

/// Undoes map_shared_bytes(), a slice at a time: munmap holds the process's
/// memory map lock while it clears the page tables of its range, and for a
/// body of hundreds of megabytes whose pages were read, one call held every
/// other thread's mmap (a large allocation on the main loop, say) for tens
/// of milliseconds. Any thread.
inline void unmap_shared_bytes(const void* address, std::size_t size) {
  constexpr std::size_t kSlice = std::size_t{4} << 20;
  auto* next = static_cast<char*>(const_cast<void*>(address));
  while (size > 0) {
    const std::size_t n = size < kSlice ? size : kSlice;
    munmap(next, n);
    next += n;
    size -= n;
  }
}

/// Reads `size` bytes from the start of a shared payload into `out`.
inline bool read_shared_bytes(int fd, void* out, std::size_t size) {
  auto* next = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, next + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace vendelorbix::framework
