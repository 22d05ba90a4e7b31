#pragma once

#include "framework/config.h"

namespace vendelorbix::shell {

inline constexpr const char* kProductName = "Vendelorbix";
inline constexpr const char* kVersion = "0.1.52";
inline constexpr const char* kIdentifier = "com.vendelorbix.desktop";

/// The product web origin, its bare domain and the hosted backend's origin,
/// from the build settings.
std::string product_web_origin();
std::string product_bare_domain();
std::string backend_origin();

/// The built-in application configuration. Any thread.
framework::AppConfig build_app_config();
/// The package information.
framework::PackageInfo build_package_info();
/// The 32x32 default window icon (4,096 bytes of RGBA, stored in the program).
framework::Image default_window_icon();

}  // namespace vendelorbix::shell
