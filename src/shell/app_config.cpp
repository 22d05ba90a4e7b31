/*
 * Builds the fixed application settings: one main window, a content security policy, build paths
 * and bundle icons, plus package metadata and a compiled-in window icon. The web and backend
 * origins come from build-time host macros, and the policy's connect, image and media sources are
 * assembled from them and the framework's local pseudo-origins.
 */
#include "shell/app_config.h"

#include <cstdlib>

#include "shell/glyph_icon.h"

namespace vendelorbix::shell {
namespace {

// The command bridge and asset pseudo-origins of the framework's page
// plumbing; the policy names them so the page may reach them.
constexpr const char* kIpcPseudoOrigin = "http://ipc.localhost";
constexpr const char* kAssetPseudoOrigin = "http://asset.localhost";

// Generated at compile time as 32x32 RGBA pixels; as a namespace-scope constant it lives for the
// whole run, so default_window_icon can hand out a pointer into it.
constexpr auto kWindowIcon = draw_disc_with_v<32>(0x2f, 0x54, 0xeb);

}  // namespace

std::string product_web_origin() {
  return std::string("https://") + VX_PRODUCT_WEB_HOST;
}
std::string product_bare_domain() {
  return VX_PRODUCT_BARE_DOMAIN;
}
std::string backend_origin() {
  return std::string("https://") + VX_BACKEND_HOST;
}

framework::AppConfig build_app_config() {
  framework::AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;

  framework::WindowConfig window;
  window.title = kProductName;
  window.width = 1280;
  window.height = 820;
  window.min_width = 960;
  window.min_height = 640;
  config.windows.push_back(window);

  const std::string backend = backend_origin();
  const std::string backend_wss = std::string("wss://") + VX_BACKEND_HOST;
  framework::Csp& csp = config.security.csp;
  csp["base-uri"] = "'none'";
  csp["connect-src"] = std::string("'self' ipc: ") + kIpcPseudoOrigin + " " + product_web_origin() +
                       " " + backend + " " + backend_wss;
  csp["default-src"] = "'self'";
  csp["font-src"] = "'self' data:";
  csp["form-action"] = "'self'";
  csp["frame-ancestors"] = "'none'";
  csp["img-src"] = std::string("'self' asset: ") + kAssetPseudoOrigin + " blob: data:";
  csp["media-src"] = "'self' blob: " + backend;
  csp["object-src"] = "'none'";
  csp["script-src"] = "'self'";
  csp["style-src"] = "'self' 'unsafe-inline'";

  config.security.asset_protocol_enabled = false;
  config.with_global_api = false;
  config.macos_private_api = false;
  config.enable_gtk_app_id = false;
  // The framework's build inputs: a local development server address and the built front-end
  // directory.
  config.build.dev_url = "http://127.0.0.1:1420/";
  config.build.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  return config;
}

framework::PackageInfo build_package_info() {
  framework::PackageInfo info;
  info.name = kProductName;
  // The built-in text always parses.
  info.version = framework::SemVer::parse(kVersion).value();
  info.authors = "Vendelorbix";
  info.description = "Vendelorbix desktop workspace";
  info.crate_name = "vendelorbix-desktop";
  return info;
}

framework::Image default_window_icon() {
  // Width and height must match the 32x32 size the icon was generated with, or the pixel data
  // would be read with the wrong layout.
  return framework::Image{32, 32, kWindowIcon.data()};
}

}  // namespace vendelorbix::shell
