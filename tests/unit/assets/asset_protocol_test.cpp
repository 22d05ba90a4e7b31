/*
 * Checks `serve_asset` end to end against `FakeProvider`, an in-memory provider, and the fixed
 * `kPolicy`. It covers how a request path is decoded and resolved, with its fallbacks, and which
 * file answers. It then covers how that file's hashes and fresh nonces are joined into the
 * returned policy, and how the content type is chosen. `parse_policy` and `split_sources` from
 * policy_text.h turn the served policy text back into maps and source lists, so whole directives
 * can be compared.
 */
#include "framework/asset_protocol.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "policy_text.h"

namespace vendelorbix::framework {
namespace {

using testing_assets::parse_policy;
using testing_assets::split_sources;

// A provider over plain strings that hands out per-page hashes, so a test can
// see which page path the protocol asked for.
class FakeProvider final : public AssetProvider {
 public:
  // Keyed by exact path. `std::less<>` lets `get` look a `string_view` up without building a
  // `std::string`.
  std::map<std::string, std::string, std::less<>> files;
  std::vector<CspHash> every_page;
  std::map<std::string, std::vector<CspHash>, std::less<>> per_page;

  // Returns a copy of the stored text, or nullopt when the exact path is absent. No path rewriting
  // happens here, so every fallback a test sees comes from the protocol.
  std::optional<std::string> get(std::string_view path) const override {
    const auto found = files.find(path);
    if (found == files.end())
      return std::nullopt;
    return found->second;
  }
  // `every_page` hashes come first, then those listed for exactly `page_path`. The tests rely on
  // that order, as in 'sha256-ALL' before 'sha256-ABOUT'.
  std::vector<CspHash> csp_hashes(std::string_view page_path) const override {
    std::vector<CspHash> hashes = every_page;
    if (const auto found = per_page.find(page_path); found != per_page.end()) {
      hashes.insert(hashes.end(), found->second.begin(), found->second.end());
    }
    return hashes;
  }
  std::vector<StoredAsset> list() const override { return {}; }
};

// `style-src` already holds 'unsafe-inline', so a test can see that added sources join the
// existing ones instead of replacing them.
const Csp kPolicy = {
    {"default-src", "'self'"},
    {"img-src", "'self' data:"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
};

// Each odd key matches one decoding case below. For example, "/caf%E9.txt" must end at the key
// holding replacement bytes, and "/%2541" at "/%41".
FakeProvider site() {
  FakeProvider provider;
  provider.files = {
      {"/index.html", "<p>home</p>"},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/a b.txt", "spaced"},
      {"/caf\xEF\xBF\xBD.txt", "replaced"},
      {"/100%.txt", "percent"},
      {"/%41", "escaped once"},
      {"/app.js", "let x;"},
  };
  return provider;
}

// Every request here must be answered with 200. "/missing", wrong-case keys and "/app.js//" all
// reach "/index.html" only because it is the last fallback.
TEST(ServeAsset, ResolvesPathsThroughDecodingAndFallbacks) {
  const FakeProvider provider = site();
  const struct {
    std::string_view request;
    std::string_view body;
  } cases[] = {
      {"/", "<p>home</p>"},
      {"", "<p>home</p>"},
      {"/index.html", "<p>home</p>"},
      {"/index.html/", "<p>home</p>"},
      {"/about", "<p>about</p>"},   // key + ".html"
      {"/about/", "<p>about</p>"},  // one trailing "/" goes first
      {"about", "<p>about</p>"},    // a path without its leading "/"
      {"/docs", "<p>docs</p>"},     // key + "/index.html"
      {"/docs/", "<p>docs</p>"},
      {"/missing", "<p>home</p>"},     // last fallback
      {"/INDEX.html", "<p>home</p>"},  // keys are case-sensitive
      {"/About", "<p>home</p>"},
      {"/app.js/", "let x;"},
      {"/a%20b.txt", "spaced"},
      {"/caf%E9.txt", "replaced"},   // a lone Latin-1 byte is not UTF-8
      {"/100%.txt", "percent"},      // a '%' without two hex digits stays
      {"/%2541", "escaped once"},    // decoded once only
      {"/app.js//", "<p>home</p>"},  // only one trailing "/" is removed
  };
  for (const auto& c : cases) {
    const std::optional<AssetResponse> response = serve_asset(provider, kPolicy, c.request);
    ASSERT_TRUE(response.has_value()) << c.request;
    EXPECT_EQ(response->status, 200) << c.request;
    EXPECT_EQ(response->body, c.body) << c.request;
  }
}

TEST(ServeAsset, AnswersNothingWhenNoPageCanBeFound) {
  FakeProvider provider = site();
  // Without "/index.html" the last fallback is gone, so unknown paths get nullopt while a direct
  // hit such as "/app.js" still answers.
  provider.files.erase("/index.html");
  EXPECT_EQ(serve_asset(provider, kPolicy, "/"), std::nullopt);
  EXPECT_EQ(serve_asset(provider, kPolicy, "/missing"), std::nullopt);
  EXPECT_TRUE(serve_asset(provider, kPolicy, "/app.js").has_value());
}

TEST(ServeAsset, OnlyPagesCarryThePolicyAndPagesAreReadAsUtf8) {
  FakeProvider provider;
  // The lone byte `\xE9` is invalid UTF-8 in both files. Only the page has it replaced, while the
  // image body keeps every byte.
  provider.files = {{"/index.html", "caf\xE9"}, {"/logo.png", "\x89PNG\xE9\xFF"}};
  const auto page = serve_asset(provider, kPolicy, "/");
  const auto image = serve_asset(provider, kPolicy, "/logo.png");
  ASSERT_TRUE(page && image);
  EXPECT_TRUE(page->content_security_policy.has_value());
  EXPECT_EQ(page->body, "caf\xEF\xBF\xBD");
  EXPECT_EQ(image->content_security_policy, std::nullopt);
  EXPECT_EQ(image->body, "\x89PNG\xE9\xFF");  // other assets keep every byte
}

CspHash script(std::string source) {
  return {CspHash::Kind::kScript, std::move(source)};
}
CspHash style(std::string source) {
  return {CspHash::Kind::kStyle, std::move(source)};
}

// Each case serves one page whose provider hands every page the case's hashes. It then compares
// the whole parsed policy, so untouched directives must stay equal and no directive may appear
// uninvited.
TEST(ServeAsset, JoinsHashesIntoTheirDirectivesWithSelfFirst) {
  const struct {
    const char* name;
    Csp policy;
    std::vector<CspHash> hashes;
    std::map<std::string, std::string> expected_changes;  // "" = directive absent
  } cases[] = {
      {"script hashes after 'self'",
       kPolicy,
       {script("'sha256-A'"), script("'sha256-B'")},
       {{"script-src", "'self' 'sha256-A' 'sha256-B'"}}},
      {"style hash keeps the existing sources",
       kPolicy,
       {style("'sha256-S'")},
       {{"style-src", "'self' 'unsafe-inline' 'sha256-S'"}}},
      {"missing directive is created with 'self'",
       {{"default-src", "'self'"}},
       {script("'sha256-A'")},
       {{"script-src", "'self' 'sha256-A'"}}},
      {"'self' is put first when absent",
       {{"script-src", "https://cdn.example"}},
       {script("'sha256-A'")},
       {{"script-src", "'self' https://cdn.example 'sha256-A'"}}},
      {"'self' is not repeated wherever it stands",
       {{"script-src", "https://cdn.example 'self'"}},
       {script("'sha256-A'")},
       {{"script-src", "https://cdn.example 'self' 'sha256-A'"}}},
      {"a look-alike of 'self' does not count",
       {{"script-src", "'self'-x"}},
       {script("'sha256-A'")},
       {{"script-src", "'self' 'self'-x 'sha256-A'"}}},
      {"no hashes leave the policy alone", kPolicy, {}, {}},
      {"no hashes do not create a directive", {{"default-src", "'self'"}}, {}, {}},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    provider.files = {{"/index.html", "<p>home</p>"}};
    provider.every_page = c.hashes;
    const auto response = serve_asset(provider, c.policy, "/");
    ASSERT_TRUE(response && response->content_security_policy) << c.name;

    // Starts from the input policy and overlays only the expected changes. Any other difference
    // fails the map comparison.
    std::map<std::string, std::string> expected(c.policy.begin(), c.policy.end());
    for (const auto& [directive, sources] : c.expected_changes)
      expected[directive] = sources;
    EXPECT_EQ(parse_policy(*response->content_security_policy), expected) << c.name;
  }
}

TEST(ServeAsset, UsesTheHashesOfThePageThatAnswered) {
  FakeProvider provider = site();
  provider.every_page = {script("'sha256-ALL'")};
  provider.per_page["/about.html"] = {script("'sha256-ABOUT'")};

  const auto about = serve_asset(provider, kPolicy, "/about");
  // "/about/more" matches no key and falls back to "/index.html". Hashes are asked for the
  // answering page, so 'sha256-ABOUT' must be missing.
  const auto home = serve_asset(provider, kPolicy, "/about/more");
  ASSERT_TRUE(about && home);
  EXPECT_EQ(parse_policy(*about->content_security_policy)["script-src"],
            "'self' 'sha256-ALL' 'sha256-ABOUT'");
  EXPECT_EQ(parse_policy(*home->content_security_policy)["script-src"], "'self' 'sha256-ALL'");
}

// Keeps the inner text of each 'nonce-…' source. For "'nonce-123'" (11 chars) the prefix is 7
// chars and the closing quote 1, so `substr(7, 3)` gives "123".
std::vector<std::string> nonces_in(const std::string& sources) {
  std::vector<std::string> nonces;
  for (const std::string& source : split_sources(sources)) {
    if (source.rfind("'nonce-", 0) == 0)
      nonces.push_back(source.substr(7, source.size() - 8));
  }
  return nonces;
}

// The page holds two script placeholders and one style placeholder. Each must become a distinct
// nonce that the body and its directive share.
TEST(ServeAsset, ReplacesEachNoncePlaceholderWithItsOwnAllowedNonce) {
  FakeProvider provider;
  provider.files = {
      {"/index.html", std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                          "\"></script><script nonce=\"" + std::string(kScriptNoncePlaceholder) +
                          "\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                          "\"></style>"}};
  provider.every_page = {script("'sha256-A'")};

  const auto first = serve_asset(provider, kPolicy, "/");
  const auto second = serve_asset(provider, kPolicy, "/");
  ASSERT_TRUE(first && second);
  // No text containing NONCE may remain anywhere in the served body.
  EXPECT_EQ(first->body.find("NONCE"), std::string::npos);

  auto policy = parse_policy(*first->content_security_policy);
  const std::vector<std::string> script_nonces = nonces_in(policy["script-src"]);
  const std::vector<std::string> style_nonces = nonces_in(policy["style-src"]);
  ASSERT_EQ(script_nonces.size(), 2u);
  ASSERT_EQ(style_nonces.size(), 1u);
  // Two script placeholders must not share a nonce.
  EXPECT_NE(script_nonces[0], script_nonces[1]);
  // 'self', the nonces, then the hashes.
  EXPECT_EQ(policy["script-src"],
            "'self' 'nonce-" + script_nonces[0] + "' 'nonce-" + script_nonces[1] + "' 'sha256-A'");
  EXPECT_EQ(policy["style-src"], "'self' 'unsafe-inline' 'nonce-" + style_nonces[0] + "'");
  EXPECT_EQ(first->body, "<script nonce=\"" + script_nonces[0] + "\"></script><script nonce=\"" +
                             script_nonces[1] + "\"></script><style nonce=\"" + style_nonces[0] +
                             "\"></style>");
  for (const std::string& nonce : script_nonces) {
    // Each script nonce must consist of decimal digits only.
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9]+"))) << nonce;
  }
  // Bodies differ because each response draws new nonces.
  EXPECT_NE(first->body, second->body);  // fresh for every response
}

// The extension decides first, ignoring case as in "/A.PNG". Without a known extension the content
// decides: a PNG or wOF2 signature, an HTML doctype after leading spaces, plain text, and
// otherwise octet-stream.
TEST(ServeAsset, DerivesTheContentTypeFromExtensionThenContent) {
  const struct {
    std::string path;
    std::string body;
    std::string_view type;
  } cases[] = {
      {"/index.html", "<p></p>", "text/html"},
      {"/a.js", "1", "text/javascript"},
      {"/a.css", "a{}", "text/css"},
      {"/a.json", "{}", "application/json"},
      {"/a.svg", "<svg/>", "image/svg+xml"},
      {"/a.png", "x", "image/png"},
      {"/A.PNG", "x", "image/png"},
      {"/favicon.ico", "x", "image/vnd.microsoft.icon"},
      {"/a.woff2", "x", "font/woff2"},
      {"/picture", "\x89PNG\r\n\x1a\n....", "image/png"},
      {"/font", "wOF2....", "font/woff2"},
      {"/doc", "  <!DOCTYPE html><p></p>", "text/html"},
      {"/notes", "plain words", "text/plain"},
      {"/blob", std::string("\x01\xFE\xFF\x00", 4), "application/octet-stream"},
      {"/archive.unknown", std::string("\xFE\xFF", 2), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    // Listing "/index.html" twice keeps the first value, since map insertion ignores a duplicate
    // key. The fallback page exists, yet the type must come from the requested file.
    provider.files = {{c.path, c.body}, {"/index.html", "home"}};
    const auto response = serve_asset(provider, kPolicy, c.path);
    ASSERT_TRUE(response.has_value()) << c.path;
    EXPECT_EQ(response->content_type, c.type) << c.path;
  }
}

}  // namespace
}  // namespace vendelorbix::framework
