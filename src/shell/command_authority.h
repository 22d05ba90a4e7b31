#pragma once

#include <string>
#include <vector>

#include "framework/authority.h"

namespace vendelorbix::shell {

/// One permission of the app's own manifest.
struct AppPermission {
  std::string identifier;
  std::vector<std::string> commands;
};

/// The app's own permission manifest (stored under "__app-acl__").
std::vector<AppPermission> app_permission_manifest();

/// The URL allow-list entries of the HTTP facility and of the URL opener.
std::vector<std::string> http_allow_list();
std::vector<std::string> opener_allow_list();

/// The resolved command authority: the 14 own commands and the 13 facility
/// commands, for the window "main" and the app's own content only.
framework::CommandAuthority build_command_authority();

}  // namespace vendelorbix::shell
