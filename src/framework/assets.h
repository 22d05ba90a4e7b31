#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendelorbix::framework {

/// A content-security-policy hash source ("'sha256-…'") for a script or style.
struct CspHash {
  enum class Kind { kScript, kStyle };
  Kind kind = Kind::kScript;
  std::string source;
};

/// One stored asset as the provider keeps it (e.g. a compressed stream).
struct StoredAsset {
  std::string_view path;
  std::string_view stored;
};

/// Supplies the files of the app's own content. Implementations are constant
/// tables shared read-only by every request; all methods are safe on any
/// thread.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  /// The unpacked bytes of the asset at the exact path, or nothing when the
  /// path is unknown or its stored form cannot be unpacked.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  /// The hashes every page gets, followed by the page's own ones.
  virtual std::vector<CspHash> csp_hashes(std::string_view page_path) const = 0;
  /// Every asset with its stored bytes.
  virtual std::vector<StoredAsset> list() const = 0;
};

}  // namespace vendelorbix::framework
