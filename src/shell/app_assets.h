#pragma once

#include "framework/assets.h"

namespace vendelorbix::shell {

/// The built-in asset table (placeholder until the generated table lands).
class AppAssets : public framework::AssetProvider {
 public:
  std::optional<std::string> get(std::string_view path) const override;
  std::vector<framework::CspHash> csp_hashes(std::string_view page_path) const override;
  std::vector<framework::StoredAsset> list() const override;
};

const AppAssets& app_assets();

}  // namespace vendelorbix::shell
