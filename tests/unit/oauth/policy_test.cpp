// The authorize-URL policy and the origin it is derived from.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop_oauth/authorize_policy.h"
#include "shell/app_config.h"

namespace vendelorbix::desktop_oauth {
namespace {

// The callback URL `check_authorize_url` is told to expect. A `redirect_to` in the query must name
// this port and attempt id, whether percent-encoded or written plainly.
constexpr const char* kRedirect =
    "http://127.0.0.1:53682/auth/callback/0123456789abcdef0123456789abcdef";
constexpr const char* kRedirectEncoded =
    "http%3A%2F%2F127.0.0.1%3A53682%2Fauth%2Fcallback%2F0123456789abcdef0123456789abcdef";

// The leading `A-_9` puts a capital, a dash, an underscore and a digit into every challenge, and
// the rest pads to `length`. For example, `challenge(43)` is those 4 characters plus 39 'a'.
// `length` must be at least 4.
std::string challenge(std::size_t length, char fill = 'a') {
  return "A-_9" + std::string(length - 4, fill);
}

// The four required parameters in a fixed order, with `extra` appended; rows append a fifth, such
// as scopes, or a duplicate to test the rules.
std::string query(const std::string& extra = "", const std::string& ch = challenge(43),
                  const std::string& redirect = kRedirectEncoded) {
  return "provider=google&redirect_to=" + redirect + "&code_challenge=" + ch +
         "&code_challenge_method=s256" + extra;
}

std::string backend_url(const std::string& q = query()) {
  return shell::backend_origin() + "/auth/v1/authorize?" + q;
}

AuthorizeOrigins backend_origins() {
  return {shell::backend_origin()};
}

// The origin is read from the connect-src directive of the built-in policy; without that directive
// or without any policy there is no origin.
TEST(AuthorizeOrigins, TheBuiltInPolicyNamesTheBackend) {
  EXPECT_EQ(authorize_origins(shell::build_app_config()).origin, shell::backend_origin());

  framework::AppConfig without_directive = shell::build_app_config();
  without_directive.security.csp.erase("connect-src");
  EXPECT_EQ(authorize_origins(without_directive).origin, std::nullopt);

  framework::AppConfig without_policy = shell::build_app_config();
  without_policy.security.csp.clear();
  EXPECT_EQ(authorize_origins(without_policy).origin, std::nullopt);
}

// Exactly one https origin with a wss twin on the same host and port qualifies. An explicit 443 is
// treated as the default, the host is lower-cased and white space trimmed. A path or query drops
// the source, but a bare trailing slash does not. Two distinct pairs give no origin, and plain
// http never qualifies.
TEST(AuthorizeOrigins, OnlyOneHttpsOriginWithASecureWebSocketTwinQualifies) {
  const struct {
    const char* name;
    std::vector<std::string> sources;
    std::optional<std::string> origin;
  } cases[] = {
      {"twin", {"'self'", "ipc:", "https://a.example", "wss://a.example"}, "https://a.example"},
      {"no twin", {"https://a.example", "https://b.example"}, std::nullopt},
      {"twin on another host", {"https://a.example", "wss://b.example"}, std::nullopt},
      {"explicit 443 is the default port",
       {"https://a.example:443", "wss://a.example"},
       "https://a.example"},
      {"port only on the wss side", {"https://a.example", "wss://a.example:8443"}, std::nullopt},
      {"same non-default port",
       {"https://a.example:8443", "wss://a.example:8443"},
       "https://a.example:8443"},
      {"upper-case host", {"https://A.EXAMPLE", "wss://a.example"}, "https://a.example"},
      {"white space around a source",
       {" https://a.example\t", "wss://a.example "},
       "https://a.example"},
      {"a path drops the source", {"https://a.example/x", "wss://a.example"}, std::nullopt},
      {"a query drops the source", {"https://a.example/?", "wss://a.example"}, std::nullopt},
      {"two distinct pairs",
       {"https://a.example", "wss://a.example", "https://b.example", "wss://b.example"},
       std::nullopt},
      {"the same pair twice",
       {"https://a.example", "wss://a.example", "https://a.example/", "wss://a.example"},
       "https://a.example"},
      {"http has no twin", {"http://a.example", "ws://a.example", "wss://a.example"}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuthorizeOrigins::from_connect_src(c.sources).origin, c.origin);
  }
}

TEST(AuthorizeOrigins, AmbiguousPolicyRefusesEveryUrl) {
  framework::AppConfig config = shell::build_app_config();
  config.security.csp["connect-src"] = "'self' " + shell::backend_origin() + " wss://" +
                                       shell::backend_origin().substr(8) +
                                       " https://other.example "
                                       "wss://other.example";
  const AuthorizeOrigins origins = authorize_origins(config);
  EXPECT_EQ(origins.origin, std::nullopt);
  // With no origin even the usual backend URL is refused.
  EXPECT_EQ(check_authorize_url(backend_url(), kRedirect, origins), std::nullopt);
}

TEST(AuthorizeUrlPolicy, AcceptsOnlyTheAuthorizeEndpointWithItsFiveParameters) {
  const std::string backend_host = shell::backend_origin().substr(8);
  std::string upper_host = backend_host;
  // The cast to `unsigned char` keeps `toupper` defined for every byte of the host.
  for (char& ch : upper_host)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string ok = backend_url();
  // Accepted are a host in any case, port 443 and resolved dot segments. Refused are other ports,
  // schemes or origins, user or password parts, any fragment (even an empty one), a
  // percent-encoded path letter, a trailing slash and a missing query.
  const struct {
    const char* name;
    std::string url;
    // Scopes must be 1 to 64 lower-case characters, where + joins them. The challenge must be 43
    // to 128 characters from letters, digits, dash and underscore; the 43-character rows with =,
    // +, / or . fail on the character alone. The method must be lower-case s256, and google or
    // apple is accepted as provider, github is not. Each parameter may appear once, and no others
    // are allowed. Empty pieces are skipped and names are percent-decoded.
    bool accepted;
  } cases[] = {
      {"the usual URL", ok, true},
      {"upper-case host", "https://" + upper_host + "/auth/v1/authorize?" + query(), true},
      {"explicit port 443", "https://" + backend_host + ":443/auth/v1/authorize?" + query(), true},
      {"another port", "https://" + backend_host + ":8443/auth/v1/authorize?" + query(), false},
      {"plain http", "http://" + backend_host + "/auth/v1/authorize?" + query(), false},
      {"the product web origin", shell::product_web_origin() + "/auth/v1/authorize?" + query(),
       false},
      {"not a URL", "backend/auth/v1/authorize", false},
      {"no host", "https:///auth/v1/authorize", false},
      {"user name", "https://user@" + backend_host + "/auth/v1/authorize?" + query(), false},
      {"password", "https://:pw@" + backend_host + "/auth/v1/authorize?" + query(), false},
      {"trailing #", ok + "#", false},
      {"fragment", ok + "#x", false},
      {"percent-encoded letter in the path",
       shell::backend_origin() + "/auth/v1/%61uthorize?" + query(), false},
      {"dot segments resolve first", shell::backend_origin() + "/auth/v1/x/../authorize?" + query(),
       true},
      {"trailing slash", shell::backend_origin() + "/auth/v1/authorize/?" + query(), false},
      {"no query", shell::backend_origin() + "/auth/v1/authorize", false},
      {"scopes joined by +", backend_url(query("&scopes=openid+email")), true},
      {"64-character scopes", backend_url(query("&scopes=" + std::string(64, 's'))), true},
      {"65-character scopes", backend_url(query("&scopes=" + std::string(65, 's'))), false},
      {"empty scopes", backend_url(query("&scopes=")), false},
      {"scopes with a comma", backend_url(query("&scopes=openid,email")), false},
      {"scopes with a capital", backend_url(query("&scopes=Email")), false},
      {"42-character challenge", backend_url(query("", challenge(42))), false},
      {"128-character challenge", backend_url(query("", challenge(128))), true},
      {"129-character challenge", backend_url(query("", challenge(129))), false},
      {"challenge with =", backend_url(query("", challenge(42) + "=")), false},
      {"challenge with + (a space)", backend_url(query("", challenge(42) + "+")), false},
      {"challenge with /", backend_url(query("", challenge(42) + "/")), false},
      {"challenge with .", backend_url(query("", challenge(42) + ".")), false},
      {"upper-case method",
       backend_url("provider=google&redirect_to=" + std::string(kRedirectEncoded) +
                   "&code_challenge=" + challenge(43) + "&code_challenge_method=S256"),
       false},
      {"provider not allowed", backend_url(query("&provider=github")), false},
      {"provider in capitals",
       backend_url("provider=Google&redirect_to=" + std::string(kRedirectEncoded) +
                   "&code_challenge=" + challenge(43) + "&code_challenge_method=s256"),
       false},
      {"apple",
       backend_url("provider=apple&redirect_to=" + std::string(kRedirectEncoded) +
                   "&code_challenge=" + challenge(43) + "&code_challenge_method=s256"),
       true},
      {"second provider with the same value", backend_url(query("&provider=google")), false},
      {"extra state parameter", backend_url(query("&state=abc")), false},
      {"empty name", backend_url(query("&=x")), false},
      {"empty pieces are skipped", backend_url(query("&&")), true},
      {"percent-encoded parameter name", backend_url(query("&sc%6Fpes=email")), true},
      {"missing code_challenge_method",
       backend_url("provider=google&redirect_to=" + std::string(kRedirectEncoded) +
                   "&code_challenge=" + challenge(43)),
       false},
      {"missing provider",
       backend_url("redirect_to=" + std::string(kRedirectEncoded) +
                   "&code_challenge=" + challenge(43) + "&code_challenge_method=s256"),
       false},
      {"redirect written without escapes", backend_url(query("", challenge(43), kRedirect)), true},
      {"redirect of another attempt",
       backend_url(query("", challenge(43),
                         "http%3A%2F%2F127.0.0.1%3A53682%2Fauth%2Fcallback%2F"
                         "ffffffffffffffffffffffffffffffff")),
       false},
      {"redirect on another port",
       backend_url(query("", challenge(43),
                         "http%3A%2F%2F127.0.0.1%3A53683%2Fauth%2Fcallback%2F"
                         "0123456789abcdef0123456789abcdef")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The URL is traced too, since the rows build it from the configured backend origin.
    SCOPED_TRACE(c.url);
    // Returns the URL to send the browser to, or no value when refused.
    const std::optional<std::string> accepted =
        check_authorize_url(c.url, kRedirect, backend_origins());
    EXPECT_EQ(accepted.has_value(), c.accepted);
    if (accepted) {
      // What the browser is sent to is the normalised form.
      EXPECT_TRUE(accepted->starts_with(shell::backend_origin() + "/auth/v1/authorize?"))
          << *accepted;
    }
  }
}

// Upper-case scheme, explicit 443 and a `./` segment are all normalised in the answer, while the
// query, + included, comes back as written.
TEST(AuthorizeUrlPolicy, AnswersTheParsedSerialisationNotTheText) {
  const std::string backend_host = shell::backend_origin().substr(8);
  const std::string text =
      "HTTPS://" + backend_host + ":443/auth/v1/./authorize?" + query("&scopes=openid+email");
  EXPECT_EQ(check_authorize_url(text, kRedirect, backend_origins()),
            shell::backend_origin() + "/auth/v1/authorize?" + query("&scopes=openid+email"));
}

TEST(AuthorizeUrlPolicy, WithoutAnOriginEverythingIsRefused) {
  // An empty `AuthorizeOrigins` carries no origin, so even the usual backend URL is refused.
  EXPECT_EQ(check_authorize_url(backend_url(), kRedirect, AuthorizeOrigins{}), std::nullopt);
}

}  // namespace
}  // namespace vendelorbix::desktop_oauth
