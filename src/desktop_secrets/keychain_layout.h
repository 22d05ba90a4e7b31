#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_secrets/secret_store.h"
#include "support/result.h"

namespace vendelorbix::desktop_secrets {

inline constexpr std::size_t kChunkSize = 2048;
inline constexpr std::size_t kMaxChunks = 32;
inline constexpr std::size_t kMaxValueBytes = kChunkSize * kMaxChunks;  // 65,536
inline constexpr std::size_t kMaxManifestBytes = 2048;
inline constexpr const char* kManifestAccount = "session.v1";

/// "session.v1.bank<b>.<ii>", the index with two digits. bank 0..1, index 0..31.
std::string chunk_account(unsigned bank, std::size_t index);

/// max(1, ceil(bytes / 2048)).
std::size_t chunk_count(std::size_t bytes);

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string digest(std::string_view bytes);

/// Which bank holds the committed value and what it must look like.
struct Manifest {
  std::uint8_t version = 1;
  std::uint8_t bank = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const Manifest&) const = default;
};

/// One compact JSON object, keys in field order.
std::string encode_manifest(const Manifest& manifest);

/// The strict reader: one JSON object holding each of the five keys exactly
/// once (any order, no other key), or the five values as an array in field
/// order; `version` and `bank` integers 0..255, `chunks` and `bytes` integers
/// that fit 64 bits, `sha256` a string; only JSON whitespace around the value.
/// Nothing for anything else, and for more than 2048 bytes. It checks types
/// and ranges of the encoding only; `read` checks the values.
std::optional<Manifest> decode_manifest(std::string_view item);

/// What `read_secret` found.
struct ReadOutcome {
  enum class Status { kAbsent, kFailed, kPresent };
  Status status = Status::kFailed;
  Manifest manifest;  // only for kPresent
  std::string value;  // only for kPresent: valid UTF-8
};

/// Reads the committed value. Stops at the first defect and repairs nothing.
ReadOutcome read_secret(SecretStore& store);

/// What a bank write ended with.
struct WriteOutcome {
  enum class Status { kSucceeded, kFailed, kRefused };
  Status status = Status::kFailed;
  std::string refusal;  // only for kRefused: the code the check gave
};

/// Consulted before every chunk and before the manifest write; an error stops
/// the write with that code.
using WriteCheck = std::function<support::Result<void>()>;

/// Writes `value` (at most 65,536 bytes) into the bank the manifest does not
/// name, reads every chunk back, deletes the bank's unused indexes and commits
/// with the manifest. Undoes nothing when it stops: until the manifest write
/// the previous value stays the stored one.
WriteOutcome write_secret(SecretStore& store, std::string_view value, const WriteCheck& check);

/// Deletes the manifest and all 64 chunk accounts, each attempted; true when
/// every deletion succeeded.
bool wipe_secret(SecretStore& store);

}  // namespace vendelorbix::desktop_secrets
