// Bytes that move from the bridge to their user without a copy: a vector's
// own memory is handed back as it is, and kept memory lives exactly as long
// as the last block that refers to it.

#include "framework/byte_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vendelorbix::framework {
namespace {

TEST(ByteBlock, EveryKindReadsAsItsBytesAndOnlyAVectorIsHandedBackWithoutACopy) {
  const std::string text("by\0tes", 6);
  const std::vector<std::uint8_t> as_vector(text.begin(), text.end());
  auto kept = std::make_shared<const std::string>(text);
  const struct {
    const char* name;
    ByteBlock block;
    bool vector_kept;
  } cases[] = {
      {"vector", ByteBlock(as_vector), true},
      {"string", ByteBlock(text), false},
      {"kept", ByteBlock(kept->data(), kept->size(), kept), false},
      {"empty", ByteBlock(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBlock block = c.block;
    const std::string expected = std::string(c.name) == "empty" ? "" : text;
    EXPECT_EQ(block.view(), expected);
    EXPECT_EQ(block.size(), expected.size());
    EXPECT_EQ(block.shared_fd(), -1);
    const std::uint8_t* before = block.data();
    const std::vector<std::uint8_t> taken = std::move(block).take_vector();
    EXPECT_EQ(std::string(taken.begin(), taken.end()), expected);
    if (!expected.empty()) {
      EXPECT_EQ(taken.data() == before, c.vector_kept);
    }
  }
}

TEST(ByteBlock, KeptMemoryGoesWithTheLastBlockThatRefersToIt) {
  bool released = false;
  auto bytes = std::make_shared<std::string>("kept");
  {
    std::shared_ptr<const void> keeper(bytes.get(),
                                       [bytes, &released](const void*) { released = true; });
    ByteBlock first(bytes->data(), bytes->size(), std::move(keeper), 7);
    EXPECT_EQ(first.shared_fd(), 7);
    ByteBlock copy = first;
    first = ByteBlock();
    EXPECT_FALSE(released);
    EXPECT_EQ(copy.view(), "kept");
    EXPECT_EQ(copy.shared_fd(), 7);
  }
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace vendelorbix::framework
