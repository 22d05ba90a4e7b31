// Streaming a 64 MiB archive in 64 KiB appends through write_stream (then the
// finishing flush) against the plain system calls doing the same in the same
// process: 1,024 writes of the same 64 KiB into a new file in the same folder,
// then fsync (the floor). Both sides create their file before the clock starts
// and are timed from the first write to the flushed, closed file.
//
//   export_stream_bench [folder] [rounds]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account_export/account_export_operations.h"

using namespace vendelorbix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunks = 1024;  // 1024 x 64 KiB = 64 MiB

std::vector<std::uint8_t> make_chunk() {
  std::vector<std::uint8_t> chunk(account_export::kMaxStreamChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<std::uint8_t>(i * 7);
  return chunk;
}

double through_write_stream(const std::string& path, const std::vector<std::uint8_t>& chunk) {
  ::unlink(path.c_str());
  account_export::AccountExportOperations ops(support::Uuid::random_v4());
  const std::string id = *ops.reserve();
  if (!ops.begin(id).ok() || !ops.open_stream(id, path).ok())
    std::abort();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (!ops.write_stream(id, chunk, account_export::StreamEnd::kMore).ok())
      std::abort();
  }
  if (!ops.write_stream(id, {}, account_export::StreamEnd::kFinal).ok())
    std::abort();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::unlink(path.c_str());
  return ms;
}

// The floor: what any program writing these bytes and flushing them must do.
double through_system_calls(const std::string& path, const std::vector<std::uint8_t>& chunk) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    std::abort();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n <= 0)
        std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    std::abort();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::unlink(path.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // The archive's folder is reached from "/" without symbolic links, so the
  // folder is taken as its real, absolute path.
  char* real = ::realpath(argc > 1 ? argv[1] : ".", nullptr);
  if (!real) {
    std::perror("folder");
    return 1;
  }
  const std::string folder = real;
  std::free(real);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::vector<std::uint8_t> chunk = make_chunk();
  double ours = 1e300;
  double floor = 1e300;
  for (int i = 0; i < rounds; ++i) {  // alternated, best of each
    ours = std::min(ours, through_write_stream(folder + "/vx-stream-bench.tar", chunk));
    floor = std::min(floor, through_system_calls(folder + "/vx-stream-bench.floor", chunk));
  }
  const double mib = 64.0;
  std::printf("folder: %s\n", folder.c_str());
  std::printf("write_stream:          %8.1f ms  %7.1f MiB/s\n", ours, mib / (ours / 1000.0));
  std::printf("write + fsync (floor): %8.1f ms  %7.1f MiB/s\n", floor, mib / (floor / 1000.0));
  std::printf("throughput vs floor: %.2fx\n", floor / ours);
  return 0;
}
