#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/assets.h"
#include "framework/config.h"

namespace vendelorbix::framework {

/// The answer to one request of the app scheme.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::string body;
};

/// Answers a request path from the assets; pages get the policy header.
/// Nothing when even the fallback page is missing. Any thread.
std::optional<AssetResponse> serve_asset(const AssetProvider& assets, const Csp& policy,
                                         std::string_view request_path);

}  // namespace vendelorbix::framework
