#include "framework/asset_protocol.h"

namespace vendelorbix::framework {

// Placeholder until the full serving rules land.
std::optional<AssetResponse> serve_asset(const AssetProvider& assets, const Csp& policy,
                                         std::string_view request_path) {
  std::string key(request_path);
  if (key.empty() || key == "/")
    key = "/index.html";
  auto body = assets.get(key);
  if (!body) {
    key = "/index.html";
    body = assets.get(key);
  }
  if (!body)
    return std::nullopt;
  AssetResponse r;
  r.body = std::move(*body);
  r.content_type = key.ends_with(".html") ? "text/html" : "application/octet-stream";
  if (key.ends_with(".html"))
    r.content_security_policy = csp_to_text(policy);
  return r;
}

}  // namespace vendelorbix::framework
