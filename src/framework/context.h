#pragma once

#include <memory>

#include "framework/assets.h"
#include "framework/authority.h"
#include "framework/config.h"

namespace vendelorbix::framework {

/// Everything the application is built from: configuration, package
/// information, the default window icon, the assets and the command
/// authority. Built once, then shared read-only by every thread.
struct Context {
  AppConfig config;
  PackageInfo package_info;
  Image default_window_icon;
  std::shared_ptr<const AssetProvider> assets;
  std::shared_ptr<const CommandAuthority> authority;
};

}  // namespace vendelorbix::framework
