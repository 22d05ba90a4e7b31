#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/command_args.h"

namespace vendelorbix::framework {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A byte array read as text, so that either way's answer compares alike.
support::Result<std::string> read_bytes(CommandArgs& args) {
  return args.byte_array<std::string>(
      "bytes",
      [](simdjson::ondemand::value value) -> support::Result<std::string> {
        simdjson::ondemand::array array;
        if (value.get_array().get(array) != simdjson::SUCCESS)
          return support::err("not an array");
        std::string out = "json";
        for (auto element : array) {
          std::uint64_t b = 0;
          if (element.get_uint64().get(b) != simdjson::SUCCESS)
            return support::err("not a number");
          out += " " + std::to_string(b);
        }
        return out;
      },
      [](Bytes bytes) -> support::Result<std::string> {
        std::string out = "raw";
        for (const std::uint8_t b : bytes)
          out += " " + std::to_string(b);
        return out;
      });
}

// The raw bytes are handed over, so a second read of the key would find
// nothing behind it; it is refused instead, and the same on the JSON way.
TEST(CommandArgs, AByteArrayIsTakenOnceWhicheverWayItCame) {
  const std::string again =
      "invalid args `bytes` for command `put`: the argument was already taken";
  const struct {
    const char* way;
    std::string json;
    std::vector<ByteArgument> raw;
    std::string first;
  } cases[] = {
      {"raw", R"({"bytes":null})", {{"bytes", Bytes{1, 2, 255}}}, "raw 1 2 255"},
      {"raw, empty", R"({"bytes":null})", {{"bytes", {}}}, "raw"},
      {"json", R"({"bytes":[1,2,255]})", {}, "json 1 2 255"},
  };
  for (const auto& c : cases) {
    CommandArgs args("put", c.json, c.raw);
    const auto first = read_bytes(args);
    ASSERT_TRUE(first.ok()) << c.way << ": " << first.error_text();
    EXPECT_EQ(*first, c.first) << c.way;
    const auto second = read_bytes(args);
    ASSERT_FALSE(second.ok()) << c.way << ": " << *second;
    EXPECT_EQ(second.error_text(), again) << c.way;
  }
}

}  // namespace
}  // namespace vendelorbix::framework
