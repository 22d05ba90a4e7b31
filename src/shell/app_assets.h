#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.h"
#include "shell/asset_table.h"

namespace vendelorbix::shell {

/// The app's embedded web front end as an asset provider. Every lookup is a
/// binary search over the table and every `get` unpacks into a new buffer;
/// nothing is cached, so one instance serves any number of threads at once.
class AppAssets final : public framework::AssetProvider {
 public:
  /// Wraps a table whose entries are sorted by path. The table's data must
  /// outlive the provider. Any thread.
  explicit AppAssets(AssetTable table);

  /// The unpacked file at the exact path (case-sensitive), or nothing when
  /// the path is unknown or its stream does not unpack. Any thread.
  std::optional<std::string> get(std::string_view path) const override;
  /// Every script hash of the table; no page has hashes of its own. Any
  /// thread.
  std::vector<framework::CspHash> csp_hashes(std::string_view page_path) const override;
  /// Every path with its brotli stream, in path order. Any thread.
  std::vector<framework::StoredAsset> list() const override;

  /// The table entry of the exact path, or null. Any thread.
  const EmbeddedAsset* find(std::string_view path) const;
  /// The wrapped table. Any thread.
  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_;
};

/// The provider over the table built into the program. Constant, lives for
/// the whole run; any thread.
const AppAssets& app_assets();

}  // namespace vendelorbix::shell
