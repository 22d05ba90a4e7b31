/*
 * Takes a call's raw byte arguments in two passes. The first pass checks every key against the
 * declared specs and refuses unknown keys, repeated keys and oversized inline bytes, recording
 * each key's limit. Only then does the second pass copy inline bytes and read shared payloads
 * through read_shared, capped at that limit.
 */
#include "framework/byte_argument_intake.h"

#include <algorithm>
#include <string>

namespace vendelorbix::framework {

namespace {

// The most bytes the key takes in a call to `command`; nullopt where it is
// not declared.
std::optional<std::size_t> key_limit(const std::vector<ByteArgumentSpec>& specs,
                                     std::string_view command, bool any_command,
                                     std::string_view key) {
  // Several specs for one key combine to the largest limit; for example, limits 10 and 64 give 64.
  std::optional<std::size_t> limit;
  for (const auto& spec : specs) {
    if ((any_command || spec.command == command) && spec.key == key)
      limit = std::max(limit.value_or(0), spec.max_length);
  }
  return limit;
}

}  // namespace

std::optional<std::vector<ByteArgument>> take_byte_arguments(
    const std::vector<ByteArgumentSpec>& specs, std::string_view command, bool any_command,
    const std::vector<IncomingBytes>& incoming, const SharedBytesReader& read_shared) {
  std::vector<std::size_t> limits;
  limits.reserve(incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const IncomingBytes& in = incoming[i];
    const auto limit = key_limit(specs, command, any_command, in.key);
    if (!limit)
      return std::nullopt;
    // A shared payload's size is known only once it is read, so only inline bytes can be checked
    // here.
    if (!in.shared_index && in.inline_bytes.size() > *limit)
      return std::nullopt;
    // Each key is compared with all earlier ones; a repeat refuses the whole message.
    for (std::size_t j = 0; j < i; ++j) {
      if (incoming[j].key == in.key)
        return std::nullopt;
    }
    limits.push_back(*limit);
  }
  std::vector<ByteArgument> out;
  out.reserve(incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    const IncomingBytes& in = incoming[i];
    if (!in.shared_index) {
      const auto* first = reinterpret_cast<const std::uint8_t*>(in.inline_bytes.data());
      out.push_back({std::string(in.key),
                     ByteBlock(std::vector<std::uint8_t>(first, first + in.inline_bytes.size()))});
      continue;
    }
    auto bytes = read_shared(*in.shared_index, limits[i]);
    // The reader's result is checked against the limit again rather than relied on.
    if (!bytes || bytes->size() > limits[i])
      return std::nullopt;
    out.push_back({std::string(in.key), std::move(*bytes)});
  }
  return out;
}

}  // namespace vendelorbix::framework
