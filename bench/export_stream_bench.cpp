// Streaming a 64 MiB archive in 64 KiB appends through write_stream (then the
// finishing flush) against dd writing the same amount with the same block
// size and a final fsync to the same file system.
//
//   export_stream_bench [folder] [rounds]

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

double through_write_stream(const std::string& path) {
  ::unlink(path.c_str());
  account_export::AccountExportOperations ops(support::Uuid::random_v4());
  const std::string id = *ops.reserve();
  if (!ops.begin(id).ok() || !ops.open_stream(id, path).ok())
    std::abort();
  std::vector<std::uint8_t> chunk(account_export::kMaxStreamChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<std::uint8_t>(i * 7);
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

double through_dd(const std::string& path) {
  ::unlink(path.c_str());
  const std::string command = "dd if=/dev/zero of='" + path +
                              "' bs=64k count=" + std::to_string(kChunks) +
                              " conv=fsync status=none";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0)
    std::abort();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::unlink(path.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  char cwd[4096];
  const std::string folder = argc > 1 ? argv[1] : (::getcwd(cwd, sizeof cwd) ? cwd : ".");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  double ours = 1e300;
  double dd = 1e300;
  for (int i = 0; i < rounds; ++i) {  // alternated, best of each
    ours = std::min(ours, through_write_stream(folder + "/vx-stream-bench.tar"));
    dd = std::min(dd, through_dd(folder + "/vx-stream-bench.dd"));
  }
  const double mib = 64.0;
  std::printf("folder: %s\n", folder.c_str());
  std::printf("write_stream: %8.1f ms  %7.1f MiB/s\n", ours, mib / (ours / 1000.0));
  std::printf("dd bs=64k:    %8.1f ms  %7.1f MiB/s  (includes starting dd)\n", dd,
              mib / (dd / 1000.0));
  std::printf("throughput vs dd: %.2fx\n", dd / ours);
  return 0;
}
