#pragma once

// The raw byte arguments of one bridge message, admitted before any of them
// is taken: the page's process is not trusted, and a payload in a shared file
// costs the host its whole size once it is taken.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/invoke.h"

namespace vendelorbix::framework {

/// One raw byte argument as a message carries it, not read yet.
struct IncomingBytes {
  std::string_view key;
  /// The bytes, when the message carries them itself.
  std::string_view inline_bytes;
  /// Otherwise the index of the shared payload among the message's
  /// descriptors, as the message gives it (the reader checks it).
  std::optional<std::int32_t> shared_index;
};

/// Takes the shared payload at `index` when it holds at most `limit` bytes;
/// nullopt when it cannot be taken or holds more. It may hand the payload
/// over unread (a mapping), so that its bytes are first read where they are
/// used, not on the thread that checks the message.
using SharedBytesReader =
    std::function<std::optional<ByteBlock>(std::int32_t index, std::size_t limit)>;

/// The byte arguments of a call to `command`, or nullopt when the message is
/// refused: a key not declared for the command (with `any_command`, the test
/// echo's case, for any command), a key twice, or more bytes than the key's
/// limit (with `any_command`, the largest declared for the key). Every key is
/// checked before the first shared payload is taken, and each is taken only
/// up to its own key's limit, so a refused message costs nothing. Any
/// thread; `read_shared` runs on the calling one.
std::optional<std::vector<ByteArgument>> take_byte_arguments(
    const std::vector<ByteArgumentSpec>& specs, std::string_view command, bool any_command,
    const std::vector<IncomingBytes>& incoming, const SharedBytesReader& read_shared);

}  // namespace vendelorbix::framework
