// The large payloads of the bridge's byte way: what the reader takes for one
// (the UI process reads them from the web process, which it does not trust)
// and that the bytes come out as they went in.

#include "framework/shared_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vendelorbix::framework {
namespace {

// A memfd holding `text`, with `seals` added.
int memfd_with(const std::string& text, int seals) {
  const int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (seals) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(SharedBytes, WhatComesOutIsWhatWentIn) {
  std::vector<std::uint8_t> bytes(kSharedBytesThreshold + 3);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const int fd = shared_bytes(bytes.data(), bytes.size());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(shared_bytes_size(fd, bytes.size()), static_cast<std::int64_t>(bytes.size()));
  std::vector<std::uint8_t> out(bytes.size());
  ASSERT_TRUE(read_shared_bytes(fd, out.data(), out.size()));
  EXPECT_EQ(out, bytes);
  // Sealed: the writer can change nothing any more.
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_NE(ftruncate(fd, 1), 0);
  close(fd);
}

TEST(SharedBytes, OnlyASealedMemfdWithinTheLimitIsRead) {
  const std::string text = "twelve bytes";
  const int all = kSharedBytesSeals;
  const int answer = kSharedAnswerSeals;
  const auto kPage = SharedBytesFrom::kPage;
  const auto kHost = SharedBytesFrom::kHost;
  const struct {
    const char* name;
    std::function<int()> open;
    std::size_t limit;
    bool read;
    SharedBytesFrom from = SharedBytesFrom::kPage;
  } cases[] = {
      {"sealed", [&] { return memfd_with(text, all); }, 100, true},
      {"sealed, from the host", [&] { return memfd_with(text, all); }, 100, true, kHost},
      // Writes sealed off only from then on: enough for what the host wrote.
      {"sealed as an answer, from the host", [&] { return memfd_with(text, answer); }, 100, true,
       kHost},
      {"sealed as an answer, from the page", [&] { return memfd_with(text, answer); }, 100, false,
       kPage},
      {"an answer that may still grow", [&] { return memfd_with(text, answer & ~F_SEAL_GROW); },
       100, false, kHost},
      {"exactly the limit", [&] { return memfd_with(text, all); }, 12, true},
      {"past the limit", [&] { return memfd_with(text, all); }, 11, false},
      {"not sealed", [&] { return memfd_with(text, 0); }, 100, false},
      {"still writable", [&] { return memfd_with(text, all & ~F_SEAL_WRITE); }, 100, false},
      {"may shrink", [&] { return memfd_with(text, all & ~F_SEAL_SHRINK); }, 100, false},
      {"a pipe",
       [] {
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         close(ends[1]);
         return ends[0];
       },
       100, false},
      {"a file",
       [&] {
         FILE* file = std::tmpfile();
         std::fwrite(text.data(), 1, text.size(), file);
         std::fflush(file);
         const int fd = dup(fileno(file));
         std::fclose(file);
         return fd;
       },
       100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open();
    const std::int64_t size = shared_bytes_size(fd, c.limit, c.from);
    if (c.read) {
      ASSERT_EQ(size, static_cast<std::int64_t>(text.size()));
      std::string out(text.size(), '\0');
      EXPECT_TRUE(read_shared_bytes(fd, out.data(), out.size()));
      EXPECT_EQ(out, text);
    } else {
      EXPECT_EQ(size, -1);
    }
    close(fd);
  }
}

// The host maps a large payload instead of reading it, and later unmaps it
// a slice at a time: every byte reads as written, and afterwards no page of
// the range is mapped, however many slices it took.
TEST(SharedBytes, AMappingHoldsTheBytesUntilItIsUndoneWhole) {
  for (const std::size_t size :
       {std::size_t{1}, kSharedBytesThreshold, (std::size_t{9} << 20) + 5}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 13 + (i >> 12));
    const int fd = shared_bytes(bytes.data(), size);
    ASSERT_GE(fd, 0);
    const void* mapped = map_shared_bytes(fd, size);
    close(fd);  // the mapping keeps the bytes
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::memcmp(mapped, bytes.data(), size), 0);
    unmap_shared_bytes(mapped, size);
    // mincore refuses a page that is not mapped.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    std::size_t still_mapped = 0;
    for (std::size_t at = 0; at < size; at += page) {
      void* address = static_cast<char*>(const_cast<void*>(mapped)) + at;
      still_mapped += mincore(address, 1, &resident) == 0 ? 1 : 0;
    }
    EXPECT_EQ(still_mapped, 0u);
  }
  EXPECT_EQ(map_shared_bytes(-1, 0), nullptr);
}

TEST(SharedBytes, AReadPastTheEndFails) {
  const int fd = memfd_with("short", kSharedBytesSeals);
  std::string out(6, '\0');
  EXPECT_FALSE(read_shared_bytes(fd, out.data(), out.size()));
  close(fd);
}

}  // namespace
}  // namespace vendelorbix::framework
