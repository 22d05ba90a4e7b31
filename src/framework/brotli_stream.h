#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vendelorbix::framework {

/// How many bytes of input and of output each decoding step handles. Constant;
/// any thread.
inline constexpr std::size_t kBrotliStep = 4096;

/// Unpacks one complete brotli stream (RFC 7932) in kBrotliStep steps into a
/// new buffer whose first capacity is the stream's length. A damaged stream,
/// one that ends early and one followed by extra bytes give nothing. Any
/// thread; keeps no state between calls.
std::optional<std::string> unpack_brotli(std::string_view stored);

}  // namespace vendelorbix::framework
