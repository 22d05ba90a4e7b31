#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vendelorbix::shell {

/// One embedded file: its path ("/" first), its brotli stream and the size of
/// the file it unpacks to. Plain constant data; any thread.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view stored;
  std::size_t unpacked_size = 0;
};

/// A view of an embedded asset table. `assets` is sorted by path (byte order)
/// so a lookup is a binary search; identical files point at the same stream.
/// `script_hashes` holds one "'sha256-…'" source per script asset. Plain
/// constant data; any thread.
struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;
};

/// The table that tools/embed_assets generated from web/ at build time. It is
/// constant and lives for the whole run; any thread.
const AssetTable& built_in_asset_table();

}  // namespace vendelorbix::shell
