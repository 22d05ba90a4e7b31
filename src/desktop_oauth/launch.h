#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendelorbix::desktop_oauth {

/// The one-time loopback start page the browser is sent to:
/// "http://127.0.0.1:<port>/start/<start token>". The browser never gets the
/// authorize URL directly; the start page redirects to it once.
class LaunchUrl {
 public:
  /// Nothing when the port is 0 or the token is not 64 lower-case
  /// hexadecimal digits.
  static std::optional<LaunchUrl> make(std::uint16_t port, std::string_view start_token);

  const std::string& text() const { return text_; }

 private:
  explicit LaunchUrl(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// True when the text parses as a URL whose serialisation is the text
/// itself, so the browser is handed exactly what was written. Any thread.
bool survives_url_round_trip(std::string_view url_text);

}  // namespace vendelorbix::desktop_oauth
