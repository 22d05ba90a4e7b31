#pragma once

// Bytes handed from one owner to the next without a copy: what the bridge
// carried raw (a vector, or a mapping of a shared payload) becomes a request
// body as it is, and a response chunk reaches the bridge as the shared
// payload it was received into.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vendelorbix::framework {

/// Read-only bytes: a vector's or a string's own, or memory some keeper
/// holds (a mapping, a file) until the last block that refers to
/// it goes. A copy of a vector or string block copies the bytes; a copy of a
/// kept block shares them. A block is immutable once made, so copies may be
/// read on any threads at once; the keeper's release runs on whichever
/// thread drops the last of them.
class ByteBlock {
 public:
  ByteBlock() = default;
  /// Takes the vector's bytes as they are (implicit: a vector is how most
  /// callers hold bytes).
  ByteBlock(std::vector<std::uint8_t> bytes) : vector_(std::move(bytes)) {}  // NOLINT
  /// Takes the string's bytes as they are.
  ByteBlock(std::string bytes) : string_(std::move(bytes)) {}  // NOLINT
  /// `size` bytes at `data`, valid for as long as `keeper` lives. `shared_fd`:
  /// a sealed memfd (shared_bytes.h) that holds exactly these bytes and that
  /// `keeper` keeps open, or -1.
  ByteBlock(const void* data, std::size_t size, std::shared_ptr<const void> keeper,
            int shared_fd = -1)
      : keeper_(std::move(keeper)),
        kept_(static_cast<const std::uint8_t*>(data)),
        size_(size),
        shared_fd_(shared_fd) {}

  const std::uint8_t* data() const {
    if (keeper_)
      return kept_;
    return vector_.empty() ? reinterpret_cast<const std::uint8_t*>(string_.data()) : vector_.data();
  }
  std::size_t size() const { return keeper_ ? size_ : vector_.size() + string_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }
  /// A sealed memfd holding exactly these bytes, open while the block
  /// lives, so they can be passed on as a file instead of copied; -1 when
  /// the block has none. Borrowed: dup it to keep it.
  int shared_fd() const { return keeper_ ? shared_fd_ : -1; }

  /// The bytes as a vector: the block's own without a copy when it holds
  /// one, otherwise copied.
  std::vector<std::uint8_t> take_vector() && {
    if (!keeper_ && string_.empty())
      return std::move(vector_);
    return {data(), data() + size()};
  }

 private:
  // At most one of the three holds the bytes.
  std::vector<std::uint8_t> vector_;
  std::string string_;
  std::shared_ptr<const void> keeper_;
  const std::uint8_t* kept_ = nullptr;
  std::size_t size_ = 0;
  int shared_fd_ = -1;
};

}  // namespace vendelorbix::framework
