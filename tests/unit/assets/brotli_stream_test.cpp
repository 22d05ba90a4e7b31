/*
 * Round-trips data through the Brotli library's one-shot encoder and `unpack_brotli`. Sizes sit
 * around `kBrotliStep`, including incompressible noise whose stream outgrows its input. Damaged,
 * truncated or overlong streams must give nullopt.
 */
#include "framework/brotli_stream.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace vendelorbix::framework {
namespace {

std::string compress(const std::string& bytes) {
  // `size` starts as the buffer capacity and the encoder overwrites it with the real stream
  // length, which then trims `out`.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 16;
  std::string out(size, '\0');
  const int ok = BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                       reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                       reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_EQ(ok, BROTLI_TRUE);
  out.resize(size);
  return out;
}

// Numbered lines cut to exactly `size` bytes. The text compresses well, so output grows far past
// the input.
std::string text_of(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i)
    out += "line " + std::to_string(i) + "\n";
  out.resize(size);
  return out;
}

std::string noise_of(std::size_t size) {
  // Fixed seed 7 gives the same bytes every run. Random bytes barely compress, so the stream
  // exceeds the file.
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (char& c : out)
    c = static_cast<char>(random() & 0xff);
  return out;
}

struct RoundTrip {
  const char* name;
  std::string content;
};

// Sizes around the 4,096-byte step, and noise whose stream is longer than the
// file (so the first capacity is larger than needed).
TEST(UnpackBrotli, GivesBackTheExactBytesAtEveryStepBoundary) {
  // Even "empty" compresses to a non-empty stream, which must unpack to zero bytes, not nullopt.
  const RoundTrip cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"one short of a step", text_of(kBrotliStep - 1)},
      {"exactly a step", text_of(kBrotliStep)},
      {"one past a step", text_of(kBrotliStep + 1)},
      {"many steps of output", text_of(300'000)},
      {"stream longer than file, several input steps", noise_of(3 * kBrotliStep + 5)},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> unpacked = unpack_brotli(compress(c.content));
    ASSERT_TRUE(unpacked.has_value()) << c.name;
    EXPECT_EQ(*unpacked, c.content) << c.name;
  }
}

TEST(UnpackBrotli, RefusesDamagedAndIncompleteStreams) {
  // Long enough that the damage lies beyond the first input step.
  const std::string stream = compress(noise_of(2 * kBrotliStep) + text_of(50'000));
  // Keeps "cut in half" beyond the first input step, so the truncation is found only after earlier
  // reads succeed.
  ASSERT_GT(stream.size(), 2 * kBrotliStep);
  // 0x1C opens a metadata block with its reserved bit set.
  std::string reserved_bit = stream;
  reserved_bit[0] = '\x1c';

  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"no bytes at all", ""},
      {"last byte missing", stream.substr(0, stream.size() - 1)},
      {"cut in half", stream.substr(0, stream.size() / 2)},
      {"extra byte after the end", stream + '\0'},
      {"reserved bit set in a block header", reserved_bit},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unpack_brotli(c.stored), std::nullopt) << c.name;
}

}  // namespace
}  // namespace vendelorbix::framework
