/*
 * Answers requests on the app's own scheme from an asset provider, with no state of its own.
 * serve_asset turns the request path into a key, tries a fixed list of candidate keys, and for any
 * ".html" hit replaces the nonce placeholders and widens the configured policy with those nonces
 * and the provider's hashes. content_type picks the type from the extension, then from leading
 * bytes, then by spotting HTML, then by UTF-8 validity.
 */
#include "framework/asset_protocol.h"

#include "support/ascii.h"
#include "support/url/encoding.h"

#include <array>
#include <cstdint>
#include <vector>

#include "support/utf8.h"
#include "support/uuid.h"

namespace vendelorbix::framework {
namespace {

// With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the name. Only the
// last segment is searched: "a.b/file" gives "", "x/Y.JS" gives "js".
std::string lower_extension(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return {};
  return support::ascii_lower(name.substr(dot + 1));
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ExtensionType, 19> kExtensionTypes{{
    {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"}, {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},
    {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "font/woff2"},     {"woff", "font/woff"},        {"ttf", "font/ttf"},
    {"txt", "text/plain"},
}};

struct Signature {
  std::string_view magic;
  std::string_view type;
};

// Checked in order as prefixes of the body; the first match wins. Entries with zero bytes need an
// explicit length, since a literal's length would stop at the first zero.
constexpr std::array<Signature, 8> kSignatures{{
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xff\xd8\xff", "image/jpeg"},
    {"GIF8", "image/gif"},
    {std::string_view("\0asm", 4), "application/wasm"},
    {std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
    {"wOF2", "font/woff2"},
    {"wOFF", "font/woff"},
    {"%PDF-", "application/pdf"},
}};

bool looks_like_html(std::string_view body) {
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos)
    return false;
  // Fourteen characters is the length of "<!doctype html", so both checks run on lowercased text
  // after leading whitespace.
  const std::string head = support::ascii_lower(body.substr(start, 14));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

// The extension decides; content that the extension does not explain is
// recognised by its leading bytes, and text falls back to text/plain.
std::string content_type(std::string_view path, std::string_view body) {
  const std::string extension = lower_extension(path);
  for (const auto& known : kExtensionTypes) {
    if (known.extension == extension)
      return std::string(known.type);
  }
  for (const auto& signature : kSignatures) {
    if (body.starts_with(signature.magic))
      return std::string(signature.type);
  }
  if (looks_like_html(body))
    return "text/html";
  if (support::is_valid_utf8(body))
    return "text/plain";
  return "application/octet-stream";
}

std::string fresh_nonce() {
  std::uint64_t value = 0;
  // Sixty-four random bits written in decimal, so each nonce is a digit string.
  support::fill_random(&value, sizeof value);
  return std::to_string(value);
}

// Replaces every occurrence of the placeholder with its own nonce and returns
// the nonce sources the policy must allow.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> sources;
  // Each search resumes after the inserted nonce, so a nonce is never searched again. Every
  // occurrence gets its own nonce; a page with none yields an empty list.
  for (std::size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at)) {
    const std::string nonce = fresh_nonce();
    page.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
  return sources;
}

// Splits on single spaces and needs an exact token match: "'self'" is found in "'self' https:" but
// not in "'self'x".
bool lists_source(std::string_view sources, std::string_view wanted) {
  while (!sources.empty()) {
    const std::size_t space = sources.find(' ');
    if (sources.substr(0, space) == wanted)
      return true;
    if (space == std::string_view::npos)
      break;
    sources.remove_prefix(space + 1);
  }
  return false;
}

void add_sources(Csp& policy, const std::string& directive, const std::vector<std::string>& added) {
  // Returning before operator[] keeps a directive that gets no sources from being added to the
  // policy.
  if (added.empty())
    return;
  std::string& text = policy[directive];
  // 'self' goes first when missing. An empty directive plus one nonce becomes "'self' 'nonce-42'".
  if (!lists_source(text, "'self'"))
    text = text.empty() ? "'self'" : "'self' " + text;
  for (const std::string& source : added) {
    text += ' ';
    text += source;
  }
}

std::string page_policy(const AssetProvider& provider, const Csp& configured,
                        std::string_view page_path, std::string& page) {
  std::vector<std::string> script_sources = replace_nonces(page, kScriptNoncePlaceholder);
  std::vector<std::string> style_sources = replace_nonces(page, kStyleNoncePlaceholder);
  // Hashes follow the nonces in each list.
  for (CspHash& hash : provider.csp_hashes(page_path)) {
    auto& into = hash.kind == CspHash::Kind::kScript ? script_sources : style_sources;
    into.push_back(std::move(hash.source));
  }
  Csp policy = configured;
  add_sources(policy, "script-src", script_sources);
  add_sources(policy, "style-src", style_sources);
  return csp_to_text(policy);
}

}  // namespace

std::optional<AssetResponse> serve_asset(const AssetProvider& provider, const Csp& policy,
                                         std::string_view request_path) {
  std::string_view raw = request_path;
  // One trailing slash goes before decoding: "/docs/" tries "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html".
  if (raw.ends_with("/"))
    raw.remove_suffix(1);
  std::string path = support::utf8_lossy(support::url::percent_decode(raw));
  // An empty or "/" request serves "/index.html"; only one leading slash is removed.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = "/" + path;

  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              "/index.html"};
  for (const std::string& candidate : candidates) {
    std::optional<std::string> body = provider.get(candidate);
    if (!body)
      continue;
    AssetResponse response;
    // Keyed on the candidate, so the fallback index page also gets the policy.
    if (candidate.ends_with(".html")) {
      response.body = support::utf8_lossy(*body);
      response.content_security_policy = page_policy(provider, policy, candidate, response.body);
    } else {
      response.body = std::move(*body);
    }
    // Typed by the candidate, not the request, so the fallback page is text/html.
    response.content_type = content_type(candidate, response.body);
    return response;
  }
  return std::nullopt;
}

}  // namespace vendelorbix::framework
