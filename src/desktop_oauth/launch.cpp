/*
 * Builds the loopback start-page URL from a nonzero port and a 64-digit lower-case hex token. Also
 * tests whether URL text parses back to exactly itself.
 */
#include "desktop_oauth/launch.h"

#include <algorithm>

#include "support/url/url.h"

namespace vendelorbix::desktop_oauth {

std::optional<LaunchUrl> LaunchUrl::make(std::uint16_t port, std::string_view start_token) {
  if (port == 0 || start_token.size() != 64)
    return std::nullopt;
  if (!std::all_of(start_token.begin(), start_token.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  std::string text = "http://127.0.0.1:";
  text.append(std::to_string(port)).append("/start/").append(start_token);
  return LaunchUrl(std::move(text));
}

bool survives_url_round_trip(std::string_view url_text) {
  const auto parsed = support::url::parse(url_text);
  // Text the parser rewrites in any way, or cannot parse at all, gives false.
  return parsed && parsed->serialize() == url_text;
}

}  // namespace vendelorbix::desktop_oauth
