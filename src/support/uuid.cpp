/*
 * Draws random bytes from OpenSSL's generator and formats them as lower-case hex. A version-4 UUID
 * is built by filling sixteen random bytes, stamping the version and variant bits, then splitting
 * the 32-digit hex form into 8-4-4-4-12 groups.
 */
#include "support/uuid.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vendelorbix::support {

void fill_random(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    // RAND_bytes takes an int length, so large requests are filled in INT_MAX-sized chunks.
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(out, chunk) != 1) {
      // Without a working CSPRNG no identifier or token would be safe.
      std::fputs("fatal: the system random number generator failed (RAND_bytes)\n", stderr);
      std::abort();
    }
    out += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

Uuid Uuid::random_v4() {
  Uuid id;
  fill_random(id.bytes_.data(), id.bytes_.size());
  // Keeps the low nibble and sets the high nibble to 4, so the thirteenth hex digit is always 4.
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so the seventeenth hex digit is 8, 9, a or b.
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string Uuid::simple() const {
  return to_hex(bytes_.data(), bytes_.size());
}

std::string Uuid::hyphenated() const {
  const std::string hex = simple();
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace vendelorbix::support
