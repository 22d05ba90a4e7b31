#pragma once

// Framework-internal: the JSON answer of a body read, {"chunk":"<base64>",
// "done":<bool>}. Body chunks are megabytes, so the encoding is built for
// speed: vector instructions where the processor has them, and the answer is
// written once, without clearing its memory first.

#include <cstddef>
#include <string>
#include <string_view>

namespace vendelorbix::framework {

/// Length of the standard base64 form (with padding) of `size` bytes.
constexpr std::size_t base64_size(std::size_t size) {
  return (size + 2) / 3 * 4;
}

/// Appends the standard base64 form (RFC 4648, with padding) of `bytes`.
/// Any thread.
void append_base64(std::string& out, std::string_view bytes);

/// {"chunk":"<base64 of bytes>","done":true|false}. Any thread.
std::string http_chunk_answer(std::string_view bytes, bool done);

}  // namespace vendelorbix::framework
