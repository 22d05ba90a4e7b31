#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/assets.h"
#include "framework/config.h"

namespace vendelorbix::framework {

/// A page may carry these texts where a script or style element needs a
/// nonce; each occurrence is replaced with a fresh random number that the
/// served policy allows. Constants; any thread.
inline constexpr std::string_view kScriptNoncePlaceholder = "__HOST_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__HOST_STYLE_NONCE__";

/// The answer to one request on the app's own scheme. A plain value owned by
/// the request; hand it between threads freely.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  /// Set for pages (".html") only: the "Content-Security-Policy" header.
  std::optional<std::string> content_security_policy;
  std::string body;
};

/// Answers a request for `request_path` (the URL's path, without query or
/// fragment) from the provider. A path that names no asset gets the first of
/// key, key + ".html", key + "/index.html" that exists, and finally
/// "/index.html"; a page gets `policy` joined with its nonces and the
/// provider's hashes. Nothing when even "/index.html" cannot be had. Any
/// thread; reads the provider and the policy only.
std::optional<AssetResponse> serve_asset(const AssetProvider& provider, const Csp& policy,
                                         std::string_view request_path);

}  // namespace vendelorbix::framework
