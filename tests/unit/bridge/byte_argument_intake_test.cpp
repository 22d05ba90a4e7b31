// Which raw byte arguments a bridge message may carry. The page's process is
// not trusted: a message whose keys do not pass must cost no read of a shared
// payload, and a payload is read only up to its own key's limit, not the
// largest any command declares.

#include "framework/byte_argument_intake.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vendelorbix::framework {
namespace {

const std::vector<ByteArgumentSpec> kSpecs = {
    {"save", "bytes", 8},
    {"upload", "clientConfig.data", 1000},
    {"append", "bytes", 4},
};

// A read the fake reader was asked for.
struct Read {
  std::int32_t index;
  std::size_t limit;
  bool operator==(const Read&) const = default;
};

IncomingBytes in_message(std::string_view key, std::string_view bytes) {
  return {key, bytes, std::nullopt};
}
IncomingBytes shared(std::string_view key, std::int32_t index) {
  return {key, {}, index};
}

TEST(ByteArgumentIntake, KeysAreCheckedBeforeAnyPayloadIsReadAndEachAtItsOwnLimit) {
  const auto bytes = [](std::int32_t i) { return shared("bytes", i); };
  const auto data = [](std::int32_t i) { return shared("clientConfig.data", i); };
  // "echo" stands for the test echo, which takes every declared key.
  const struct {
    const char* name;
    const char* command;
    std::vector<IncomingBytes> incoming;
    std::size_t shared_size;  // of every shared payload
    bool taken;
    std::vector<Read> reads;
  } cases[] = {
      {"in the message, within", "save", {in_message("bytes", "12345678")}, 0, true, {}},
      {"in the message, past", "save", {in_message("bytes", "123456789")}, 0, false, {}},
      {"shared, within", "save", {bytes(0)}, 8, true, {{0, 8}}},
      {"shared, read at its own key's limit", "save", {bytes(0)}, 9, false, {{0, 8}}},
      {"undeclared key", "save", {bytes(0), shared("other", 1)}, 8, false, {}},
      {"key of another command", "save", {data(0)}, 8, false, {}},
      {"a key twice", "save", {bytes(0), in_message("bytes", "1")}, 8, false, {}},
      {"one payload many times", "save", {bytes(0), bytes(0), bytes(0)}, 8, false, {}},
      {"refused after a shared key", "save", {bytes(0), in_message("x", "1")}, 8, false, {}},
      {"a key path", "upload", {data(3)}, 1000, true, {{3, 1000}}},
      {"echo: any declared key", "echo", {bytes(0), data(1)}, 8, true, {{0, 8}, {1, 1000}}},
      {"echo: an undeclared key", "echo", {shared("other", 0)}, 1, false, {}},
      {"none", "save", {}, 0, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Read> reads;
    const SharedBytesReader reader =
        [&](std::int32_t index, std::size_t limit) -> std::optional<std::vector<std::uint8_t>> {
      reads.push_back({index, limit});
      if (c.shared_size > limit)
        return std::nullopt;
      return std::vector<std::uint8_t>(c.shared_size, 'x');
    };
    const bool echo = std::string_view(c.command) == "echo";
    const auto taken = take_byte_arguments(kSpecs, c.command, echo, c.incoming, reader);
    EXPECT_EQ(taken.has_value(), c.taken);
    // A refused message reads nothing, except where the read itself refuses.
    EXPECT_EQ(reads, c.reads);
    if (taken) {
      ASSERT_EQ(taken->size(), c.incoming.size());
      for (std::size_t i = 0; i < taken->size(); ++i) {
        EXPECT_EQ((*taken)[i].key, c.incoming[i].key);
        const std::size_t size =
            c.incoming[i].shared_index ? c.shared_size : c.incoming[i].inline_bytes.size();
        EXPECT_EQ((*taken)[i].bytes.size(), size);
      }
    }
  }
}

}  // namespace
}  // namespace vendelorbix::framework
