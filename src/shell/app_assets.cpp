/*
 * Serves the path-sorted table of brotli-packed embedded files as the framework's asset provider.
 * find binary-searches the table, get unpacks the entry it finds into a new string, list hands out
 * every entry still packed, and csp_hashes turns the table's script hashes into script-kind
 * entries.
 */
#include "shell/app_assets.h"

#include <algorithm>
#include <cassert>

#include "framework/brotli_stream.h"

namespace vendelorbix::shell {
namespace {

bool path_before(const EmbeddedAsset& asset, std::string_view path) {
  return asset.path < path;
}

}  // namespace

AppAssets::AppAssets(AssetTable table) : table_(table) {
  assert(std::is_sorted(
      table_.assets.begin(), table_.assets.end(),
      [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));
}

const EmbeddedAsset* AppAssets::find(std::string_view path) const {
  const auto found =
      std::lower_bound(table_.assets.begin(), table_.assets.end(), path, path_before);
  // lower_bound stops at the first entry not ordered before the path, so an exact compare must
  // follow: "/a" against ["/b"] lands on "/b" and answers null.
  if (found == table_.assets.end() || found->path != path)
    return nullptr;
  return &*found;
}

std::optional<std::string> AppAssets::get(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (asset == nullptr)
    return std::nullopt;
  return framework::unpack_brotli(asset->stored);
}

std::vector<framework::CspHash> AppAssets::csp_hashes(std::string_view /*page_path*/) const {
  // The front end has no inline scripts or styles, so the table records no
  // per-page hashes: every page gets the script hashes and nothing else.
  std::vector<framework::CspHash> hashes;
  hashes.reserve(table_.script_hashes.size());
  for (const std::string_view source : table_.script_hashes) {
    hashes.push_back({framework::CspHash::Kind::kScript, std::string(source)});
  }
  return hashes;
}

std::vector<framework::StoredAsset> AppAssets::list() const {
  std::vector<framework::StoredAsset> assets;
  assets.reserve(table_.assets.size());
  for (const EmbeddedAsset& asset : table_.assets)
    assets.push_back({asset.path, asset.stored});
  return assets;
}

const AppAssets& app_assets() {
  // Built on the first call only; the language guarantees a single initialisation even when
  // several threads make that first call together.
  static const AppAssets assets(built_in_asset_table());
  return assets;
}

}  // namespace vendelorbix::shell
