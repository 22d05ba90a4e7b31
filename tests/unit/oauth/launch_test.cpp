// The loopback start page the browser is given, and the rule that it must reach the browser
// exactly as written.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop_oauth/launch.h"
#include "desktop_oauth/launch_services.h"

namespace vendelorbix::desktop_oauth {
namespace {

const std::string kToken(64, 'a');

TEST(LaunchUrl, FormsOnlyFromAPortAndA64DigitLowerCaseToken) {
  const struct {
    const char* name;
    std::uint16_t port;
    std::string token;
    std::optional<std::string> text;
  } cases[] = {
      {"usual", 53682, "0123456789abcdef" + std::string(48, 'f'),
       "http://127.0.0.1:53682/start/0123456789abcdef" + std::string(48, 'f')},
      {"highest port", 65535, kToken, "http://127.0.0.1:65535/start/" + kToken},
      {"port 0", 0, kToken, std::nullopt},
      {"63 digits", 1, kToken.substr(1), std::nullopt},
      {"65 digits", 1, kToken + "a", std::nullopt},
      {"upper-case digit", 1, "A" + kToken.substr(1), std::nullopt},
      {"not hexadecimal", 1, "g" + kToken.substr(1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LaunchUrl> url = LaunchUrl::make(c.port, c.token);
    EXPECT_EQ(url ? std::optional(url->text()) : std::nullopt, c.text);
    if (url) {
      EXPECT_TRUE(survives_url_round_trip(url->text()));
    }
  }
}

TEST(LaunchUrl, OnlyTextThatIsItsOwnSerialisationGoesToTheBrowser) {
  const struct {
    const char* url;
    bool survives;
  } cases[] = {
      {"http://127.0.0.1:1/start/abc", true},
      {"http://127.0.0.1:1/start/a c", false},   // the space would be escaped
      {"HTTP://127.0.0.1:1/start/abc", false},   // the scheme would be lowered
      {"http://127.0.0.1:01/start/abc", false},  // the leading zero would go
      {"http://127.0.0.1:80/start/abc", false},  // the default port would go
      {"http://127.0.0.1:1", false},             // a "/" would be added
      {"http://127.0.0.1:1/start/../x", false},  // the dot segment would be resolved
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(survives_url_round_trip(c.url), c.survives) << c.url;
    // Refused before the system is asked, so no browser opens here.
    if (!c.survives) {
      EXPECT_FALSE(launch_services::open(c.url)) << c.url;
    }
  }
}

}  // namespace
}  // namespace vendelorbix::desktop_oauth
