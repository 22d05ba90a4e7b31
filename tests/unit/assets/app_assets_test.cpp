/*
 * Tests the embedded web assets and how serve_asset answers from them. The root and unknown paths
 * fall back to the page, and percent escapes are decoded before lookup. Only the HTML page gets a
 * policy, whose script-src holds 'self' plus one sha256 source per embedded script. The packed
 * streams are checked too: each unpacks to its recorded size, identical files share one stream,
 * and a stream that fails to unpack is served like a missing path. DamagedTable copies the table
 * with one stream swapped to drive that last case.
 */
#include "shell/app_assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <set>

#include "framework/asset_protocol.h"
#include "framework/brotli_stream.h"
#include "policy_text.h"
#include "support/sha256.h"

namespace vendelorbix::shell {
namespace {

using framework::AssetResponse;
using framework::serve_asset;
using testing_assets::parse_policy;
using testing_assets::split_sources;

// The configured policy given to serve_asset. For the page, its script-src gains the script hashes
// after 'self', and every other directive must come back unchanged.
const framework::Csp kPolicy = {
    {"base-uri", "'none'"},    {"connect-src", "'self' ipc: http://ipc.localhost"},
    {"default-src", "'self'"}, {"object-src", "'none'"},
    {"script-src", "'self'"},  {"style-src", "'self' 'unsafe-inline'"},
};

bool is_page(std::string_view path) {
  return path.ends_with(".html");
}
bool is_script(std::string_view path) {
  return path.ends_with(".js");
}

// value_or lets the comparisons go on, and fail, after the EXPECT has already reported a missing
// page.
std::string page() {
  const std::optional<std::string> page = app_assets().get("/index.html");
  EXPECT_TRUE(page.has_value());
  return page.value_or("");
}

// Checks the PNG signature, then reads the IHDR width as a big-endian 32-bit number from bytes 16
// to 19. Reading it needs at least 24 bytes.
std::uint32_t png_width(std::string_view png) {
  EXPECT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::uint32_t width = 0;
  for (std::size_t i = 16; i < 20; ++i)
    width = width << 8 | static_cast<std::uint8_t>(png[i]);
  return width;
}

TEST(AppAssets, RootAndUnknownPathsAnswerThePageWithItsPolicy) {
  for (const std::string_view request :
       {"/", "", "/index.html", "/no/such/path", "/INDEX.html", "/assets/index-vx01.js.map"}) {
    const std::optional<AssetResponse> response = serve_asset(app_assets(), kPolicy, request);
    ASSERT_TRUE(response.has_value()) << request;
    EXPECT_EQ(response->body, page()) << request;
    EXPECT_EQ(response->content_type, "text/html") << request;
    EXPECT_TRUE(response->content_security_policy.has_value()) << request;
  }
  // The exact key of a differently cased path is not in the table.
  EXPECT_EQ(app_assets().get("/INDEX.html"), std::nullopt);
}

// %40 decodes to "@". The escaped form is not a key, so the image can only be found if serve_asset
// decodes the path first.
TEST(AppAssets, PercentEscapesAreDecodedBeforeTheLookup) {
  const auto response = serve_asset(app_assets(), kPolicy, "/brand/vendelorbix-mark%402x.png");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content_type, "image/png");
  EXPECT_EQ(png_width(response->body), 40u);  // not the page, not the 20-pixel mark
  EXPECT_EQ(app_assets().get("/brand/vendelorbix-mark%402x.png"), std::nullopt);
}

// Every listed asset is served with its own bytes. Only .html paths get the policy, and exactly
// one such page exists.
TEST(AppAssets, OnlyPagesCarryThePolicyHeader) {
  std::size_t pages = 0;
  for (const framework::StoredAsset& asset : app_assets().list()) {
    const auto response = serve_asset(app_assets(), kPolicy, asset.path);
    ASSERT_TRUE(response.has_value()) << asset.path;
    EXPECT_EQ(response->body, app_assets().get(asset.path)) << asset.path;
    EXPECT_EQ(response->content_security_policy.has_value(), is_page(asset.path)) << asset.path;
    pages += is_page(asset.path) ? 1 : 0;
  }
  EXPECT_EQ(pages, 1u);
}

TEST(AppAssets, PagePolicyAllowsExactlyTheEmbeddedScripts) {
  // A multiset, so two scripts with identical bytes would add two equal sources, matching the
  // policy's count.
  std::multiset<std::string> recomputed;
  for (const framework::StoredAsset& asset : app_assets().list()) {
    if (!is_script(asset.path))
      continue;
    const std::optional<std::string> bytes = app_assets().get(asset.path);
    ASSERT_TRUE(bytes.has_value()) << asset.path;
    recomputed.insert("'sha256-" + support::sha256_base64(*bytes) + "'");
  }
  ASSERT_EQ(recomputed.size(), 4u);  // the bundle and three facility clients

  const auto response = serve_asset(app_assets(), kPolicy, "/");
  ASSERT_TRUE(response && response->content_security_policy);
  auto policy = parse_policy(*response->content_security_policy);
  const std::vector<std::string> sources = split_sources(policy["script-src"]);
  ASSERT_EQ(sources.size(), 1 + recomputed.size());
  EXPECT_EQ(sources[0], "'self'");
  for (std::size_t i = 1; i < sources.size(); ++i) {
    // 53 characters: "'sha256-" is 8, a base64 SHA-256 digest is 44 (43 characters and one "=" of
    // padding), and the closing quote is 1.
    EXPECT_EQ(sources[i].size(), 53u) << sources[i];
    EXPECT_TRUE(std::regex_match(sources[i], std::regex("'sha256-[A-Za-z0-9+/]{43}='")))
        << sources[i];
  }
  EXPECT_EQ(std::multiset<std::string>(sources.begin() + 1, sources.end()), recomputed);

  // Every other directive stays as configured.
  policy.erase("script-src");
  std::map<std::string, std::string> others(kPolicy.begin(), kPolicy.end());
  others.erase("script-src");
  EXPECT_EQ(policy, others);
}

// unpack_brotli returns nullopt when a stream does not unpack.
TEST(AppAssets, EveryStreamUnpacksToItsRecordedSize) {
  for (const EmbeddedAsset& asset : app_assets().table().assets) {
    const std::optional<std::string> bytes = framework::unpack_brotli(asset.stored);
    ASSERT_TRUE(bytes.has_value()) << asset.path;
    EXPECT_EQ(bytes->size(), asset.unpacked_size) << asset.path;
  }
}

TEST(AppAssets, IdenticalFilesShareOneStream) {
  const EmbeddedAsset* logo = app_assets().find("/brand/vendelorbix-logo.png");
  const EmbeddedAsset* square = app_assets().find("/brand/vendelorbix-logo-square.png");
  ASSERT_TRUE(logo && square);
  // Equal data pointers show that the two paths share one stored stream, not two equal copies.
  EXPECT_EQ(logo->stored.data(), square->stored.data());
  EXPECT_EQ(app_assets().get(logo->path), app_assets().get(square->path));

  // Across the table: same bytes exactly when same stream.
  std::map<std::string, const char*> stream_of_content;
  std::set<const char*> streams;
  for (const EmbeddedAsset& asset : app_assets().table().assets) {
    const std::string bytes = app_assets().get(asset.path).value();
    // The first asset with given bytes records its stream. Any later asset with the same bytes
    // must point at that same stream.
    const auto [known, added] = stream_of_content.emplace(bytes, asset.stored.data());
    EXPECT_EQ(known->second, asset.stored.data()) << asset.path;
    streams.insert(asset.stored.data());
  }
  // Equal counts mean distinct contents map one to one onto distinct streams. Fewer streams than
  // assets means at least one is shared.
  EXPECT_EQ(streams.size(), stream_of_content.size());
  EXPECT_LT(streams.size(), app_assets().table().assets.size());
}

TEST(AppAssets, PageLoadsOnlyEmbeddedFilesAndNoInlineScript) {
  const std::string html = page();
  // Collects every absolute src or href in the page. Each must name a table entry.
  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  std::set<std::string> referenced;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
       it != std::sregex_iterator(); ++it) {
    referenced.insert((*it)[1]);
  }
  EXPECT_EQ(referenced, (std::set<std::string>{"/favicon.ico", "/app-icon-192.png",
                                               "/assets/index-vx01.js", "/assets/index-vx01.css"}));
  for (const std::string& path : referenced)
    EXPECT_NE(app_assets().find(path), nullptr) << path;
  // No style element, and every script tag has a src, so nothing runs or styles inline.
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<div id="root"></div>)")));
  // Every script element names its source.
  const std::regex script_tag("<script[^>]*>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag);
       it != std::sregex_iterator(); ++it) {
    EXPECT_NE(it->str().find(" src=\"/"), std::string::npos) << it->str();
  }
}

// A copy of the built-in table with one stream replaced.
struct DamagedTable {
  std::vector<EmbeddedAsset> assets;
  std::string stream;
  // Copies every entry of the built-in table and points the stored stream of the entry at the
  // given path to the damaged bytes kept in this object.
  DamagedTable(std::string_view path, std::string damaged) : stream(std::move(damaged)) {
    const AssetTable& original = app_assets().table();
    assets.assign(original.assets.begin(), original.assets.end());
    for (EmbeddedAsset& asset : assets) {
      if (asset.path == path)
        asset.stored = stream;
    }
  }
  // Keeps the original script hashes, so only the swapped stream differs from the built-in table.
  AssetTable view() const { return {assets, app_assets().table().script_hashes}; }
};

TEST(AppAssets, StreamThatDoesNotUnpackAnswersAsAMissingPath) {
  const std::string_view path = "/assets/index-vx01.js";
  const EmbeddedAsset* bundle = app_assets().find(path);
  ASSERT_NE(bundle, nullptr);
  const std::string good(bundle->stored);
  std::string reserved_bit = good;
  // A copy of the good stream with only its first byte changed.
  reserved_bit[0] = '\x1c';  // a metadata block with its reserved bit set

  const struct {
    const char* name;
    std::string stored;
  } cases[] = {
      {"damaged", reserved_bit},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"truncated by half", good.substr(0, good.size() / 2)},
  };
  for (const auto& c : cases) {
    const DamagedTable damaged(path, c.stored);
    const AppAssets assets(damaged.view());
    // A stream that does not unpack makes get answer nullopt. serve_asset then treats the path as
    // missing and answers the page with its policy.
    EXPECT_EQ(assets.get(path), std::nullopt) << c.name;

    const auto response = serve_asset(assets, kPolicy, path);
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(response->body, page()) << c.name;
    EXPECT_TRUE(response->content_security_policy.has_value()) << c.name;
    // The rest of the table is untouched.
    EXPECT_EQ(assets.get("/favicon.ico"), app_assets().get("/favicon.ico")) << c.name;
  }
}

}  // namespace
}  // namespace vendelorbix::shell
