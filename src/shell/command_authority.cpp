/*
 * Declares which front-end commands the app accepts and where its HTTP client and URL opener may
 * go. build_command_authority grants the manifest's commands and fixed event, shortcut and window
 * commands without a scope, while the five HTTP commands use scopes 1 to 5 and the opener uses
 * scope 6.
 */
#include "shell/command_authority.h"

#include <cstdint>
#include <optional>

#include "shell/app_config.h"

namespace vendelorbix::shell {

std::vector<AppPermission> app_permission_manifest() {
  return {
      {"allow-desktop-existing-commands",
       {"present_capture_window", "save_capture_export", "reserve_account_export",
        "save_account_export", "cancel_account_export", "begin_account_export_bundle",
        "append_account_export_bundle", "finish_account_export_bundle"}},
      {"allow-desktop-oauth-loopback",
       {"desktop_oauth_begin", "desktop_oauth_open_and_wait", "desktop_oauth_cancel"}},
      {"allow-desktop-session-secrets",
       {"desktop_secret_get", "desktop_secret_set", "desktop_secret_delete"}},
  };
}

std::vector<std::string> http_allow_list() {
  return {product_web_origin() + "/*", "https://" + product_bare_domain() + "/*"};
}

std::vector<std::string> opener_allow_list() {
  return {product_web_origin() + "/*", "https://" + product_bare_domain() + "/*",
          "x-apple.systempreferences:*", "ms-settings:privacy-microphone"};
}

framework::CommandAuthority build_command_authority() {
  framework::CommandAuthority authority;
  authority.has_app_manifest = true;
  // Every grant is a one-element list for local-origin content in the window "main"; only the
  // scope varies between commands.
  const auto grant = [](std::optional<std::uint64_t> scope) {
    framework::CommandGrant g;
    g.context = framework::Origin::kLocal;
    g.window_patterns = {"main"};
    g.scope = scope;
    return std::vector<framework::CommandGrant>{g};
  };
  for (const auto& permission : app_permission_manifest()) {
    for (const auto& command : permission.commands)
      authority.allowed[command] = grant(std::nullopt);
  }
  for (const char* command :
       {"plugin:event|emit", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:global-shortcut|is_registered", "plugin:global-shortcut|register",
        "plugin:global-shortcut|unregister", "plugin:window|is_focused"}) {
    authority.allowed[command] = grant(std::nullopt);
  }
  const std::pair<const char*, std::uint64_t> http[] = {{"plugin:http|fetch", 1},
                                                        {"plugin:http|fetch_cancel", 2},
                                                        {"plugin:http|fetch_send", 3},
                                                        {"plugin:http|fetch_read_body", 4},
                                                        {"plugin:http|fetch_cancel_body", 5}};
  for (const auto& [command, scope] : http) {
    authority.allowed[command] = grant(scope);
    // Each of the ids 1 to 5 gets its own copy of the same allow-list, so a change to
    // http_allow_list reaches all five HTTP commands.
    authority.scopes[scope] = framework::ScopeEntries{http_allow_list(), {}};
  }
  authority.allowed["plugin:opener|open_url"] = grant(6);
  // Scope 6 has to stay distinct from the HTTP ids 1 to 5, because the scopes map is keyed by id
  // alone.
  authority.scopes[6] = framework::ScopeEntries{opener_allow_list(), {}};
  return authority;
}

}  // namespace vendelorbix::shell
