#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config.h"

namespace vendelorbix::desktop_oauth {

/// The one origin sign-in may send the browser to. Absent when the content
/// security policy does not single one out; every authorize URL is then
/// refused.
struct AuthorizeOrigins {
  std::optional<std::string> origin;  // "https://host[:port]"

  /// From the sources of "connect-src": the HTTPS origins that have a secure
  /// WebSocket twin (same host and port). Exactly one distinct such origin is
  /// the answer; none or several give none.
  static AuthorizeOrigins from_connect_src(const std::vector<std::string>& sources);
};

/// The origins derived from the configuration's "connect-src" directive.
/// Never fails. Any thread.
AuthorizeOrigins authorize_origins(const framework::AppConfig& config);

/// Checks an authorize URL against the policy: the backend's authorize
/// endpoint on the authorize origin, the five known query names at most once
/// each, the attempt's own redirect and a well-formed challenge. Answers the
/// parsed URL's serialisation (what the browser will be sent to), or nothing
/// on refusal. Does no I/O. Any thread.
std::optional<std::string> check_authorize_url(std::string_view url_text,
                                               std::string_view redirect_to,
                                               const AuthorizeOrigins& origins);

}  // namespace vendelorbix::desktop_oauth
