#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vendelorbix::framework {

/// An RGBA image, four bytes a pixel, rows top first.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* rgba = nullptr;  // borrowed, lives for the whole run
  std::size_t size() const { return std::size_t{width} * height * 4; }
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  /// Parses "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
  static std::optional<SemVer> parse(std::string_view text);
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

/// A window the framework creates when its loop starts. Options the host does
/// not set keep these defaults.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "App";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool zoom_hotkeys_enabled = false;
  bool allow_link_preview = true;
  bool drag_drop_enabled = true;
  bool devtools = false;
};

/// The content security policy: directive name -> its sources joined by single
/// spaces. Readers look directives up by name; the text order is not fixed.
using Csp = std::map<std::string, std::string>;

struct SecurityConfig {
  Csp csp;
  std::optional<Csp> dev_csp;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool freeze_prototype = false;
  bool isolation = false;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
};

/// The application configuration, built once and read-only afterwards.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_api = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  std::map<std::string, std::string> plugins;
};

/// Writes the policy as text: "name sources" joined by "; ".
std::string csp_to_text(const Csp& csp);

}  // namespace vendelorbix::framework
