#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vendelorbix::support {

/// A random version-4 UUID drawn from the system CSPRNG.
class Uuid {
 public:
  /// Any thread. Aborts only if the system CSPRNG fails, which leaves no safe
  /// identifier to hand out.
  static Uuid random_v4();

  /// 36 characters, hyphenated, lower case: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
  std::string hyphenated() const;
  /// 32 lower-case hexadecimal digits.
  std::string simple() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

/// Fills the buffer from the system CSPRNG; aborts if it cannot.
void fill_random(void* data, std::size_t size);

/// Lower-case hexadecimal of the bytes.
std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace vendelorbix::support
