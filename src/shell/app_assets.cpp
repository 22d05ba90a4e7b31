#include "shell/app_assets.h"

namespace vendelorbix::shell {

std::optional<std::string> AppAssets::get(std::string_view path) const {
  if (path == "/index.html")
    return std::string("<!doctype html><title>Vendelorbix</title>");
  return std::nullopt;
}
std::vector<framework::CspHash> AppAssets::csp_hashes(std::string_view) const {
  return {};
}
std::vector<framework::StoredAsset> AppAssets::list() const {
  return {};
}

const AppAssets& app_assets() {
  static const AppAssets assets;
  return assets;
}

}  // namespace vendelorbix::shell
