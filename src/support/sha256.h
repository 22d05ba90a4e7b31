#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vendelorbix::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// SHA-256 (FIPS 180-4) of the bytes. Any thread.
Sha256Digest sha256(std::string_view bytes);
/// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
/// The digest in standard base64 with padding (44 characters).
std::string sha256_base64(std::string_view bytes);

/// Standard base64 (RFC 4648, with padding).
std::string base64_encode(const std::uint8_t* data, std::size_t size);

}  // namespace vendelorbix::support
