#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/http/http_redirect.h"

namespace vendelorbix {
namespace {

using framework::HttpHeaders;
using framework::HttpHop;

HttpHop hop_at(const std::string& url, const std::string& method, const HttpHeaders& headers,
               bool with_body, int redirects = 0) {
  auto parsed = support::url::parse(url);
  EXPECT_TRUE(parsed) << url;
  return HttpHop{parsed ? *parsed : *support::url::parse("https://invalid.test/"), method, headers,
                 with_body, redirects};
}

std::vector<std::string> names_of(const HttpHeaders& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers)
    names.push_back(header.first);
  return names;
}

// Everything a page may set that a redirect can drop, and one header that
// always goes on.
const HttpHeaders kPageHeaders = {
    {"Content-Type", "application/json"},
    {"Content-Length", "3"},
    {"Transfer-Encoding", "chunked"},
    {"Content-Encoding", "gzip"},
    {"Content-Language", "en"},
    {"Content-Location", "/draft"},
    {"Authorization", "Bearer t"},
    {"Proxy-Authorization", "Basic cDpx"},
    {"Cookie", "page=1"},
    {"X-Api-Key", "k"},
};
const std::vector<std::string> kAll = names_of(kPageHeaders);
const std::vector<std::string> kWithoutBodyHeaders = {"Authorization", "Proxy-Authorization",
                                                      "Cookie", "X-Api-Key"};
const std::vector<std::string> kWithoutCredentials = {
    "Content-Type",     "Content-Length",   "Transfer-Encoding", "Content-Encoding",
    "Content-Language", "Content-Location", "X-Api-Key"};
const std::vector<std::string> kNeither = {"X-Api-Key"};

const framework::ScopeEntries kScope = {
    {"https://api.test/*", "https://other.test/*", "http://api.test/*", "ftp://api.test/*"},
    {"https://api.test/private/*"}};

HttpHeaders location(const std::string& value) {
  return {{"Content-Length", "0"}, {"Location", value}};
}

TEST(HttpRedirectHop, MethodBodyAndHeadersFollowTheFetchRules) {
  struct Case {
    std::string name;
    long status;
    std::string method;
    std::string location;
    std::string next_url;
    std::string next_method;
    bool next_with_body;
    std::vector<std::string> next_headers;
  };
  const std::string start = "https://api.test/a/start";
  const std::vector<Case> cases = {
      // Within the origin: a POST becomes a GET that announces no body.
      {"301 after POST", 301, "POST", "/next", "https://api.test/next", "GET", false,
       kWithoutBodyHeaders},
      {"302 after POST", 302, "POST", "/next", "https://api.test/next", "GET", false,
       kWithoutBodyHeaders},
      {"303 after POST", 303, "POST", "/next", "https://api.test/next", "GET", false,
       kWithoutBodyHeaders},
      {"303 after PUT", 303, "PUT", "/next", "https://api.test/next", "GET", false,
       kWithoutBodyHeaders},
      {"303 after DELETE", 303, "DELETE", "/next", "https://api.test/next", "GET", false,
       kWithoutBodyHeaders},
      {"303 after GET", 303, "GET", "/next", "https://api.test/next", "GET", true, kAll},
      {"303 after HEAD", 303, "HEAD", "/next", "https://api.test/next", "HEAD", true, kAll},
      {"301 after PUT", 301, "PUT", "/next", "https://api.test/next", "PUT", true, kAll},
      {"302 after DELETE", 302, "DELETE", "/next", "https://api.test/next", "DELETE", true, kAll},
      {"307 after POST", 307, "POST", "/next", "https://api.test/next", "POST", true, kAll},
      {"308 after PUT", 308, "PUT", "/next", "https://api.test/next", "PUT", true, kAll},
      {"relative path", 307, "POST", "b?x=1", "https://api.test/a/b?x=1", "POST", true, kAll},
      // To another origin the credentials of the first stay behind.
      {"307 to another host", 307, "POST", "https://other.test/x", "https://other.test/x", "POST",
       true, kWithoutCredentials},
      {"303 to another host", 303, "POST", "https://other.test/x", "https://other.test/x", "GET",
       false, kNeither},
      {"307 to another scheme, same host", 307, "POST", "http://api.test/x", "http://api.test/x",
       "POST", true, kWithoutCredentials},
      {"307 to the same origin written out", 307, "POST", "HTTPS://API.test:443/x",
       "https://api.test/x", "POST", true, kAll},
  };
  for (const auto& c : cases) {
    const HttpHop hop = hop_at(start, c.method, kPageHeaders, true, 3);
    auto next = framework::http_redirect_hop(hop, c.status, location(c.location), kScope);
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error_text();
    EXPECT_EQ(next->url.href(), c.next_url) << c.name;
    EXPECT_EQ(next->method, c.next_method) << c.name;
    EXPECT_EQ(next->with_body, c.next_with_body) << c.name;
    EXPECT_EQ(names_of(next->headers), c.next_headers) << c.name;
    EXPECT_EQ(next->redirects, 4) << c.name;
  }
}

TEST(HttpRedirectHop, TheFragmentOfTheAnsweringUrlIsKeptUnlessTheLocationHasOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/next", "https://api.test/next#top"},
      {"/next#own", "https://api.test/next#own"},
      {"https://other.test/x", "https://other.test/x#top"},
  };
  const HttpHop hop = hop_at("https://api.test/start#top", "GET", {}, false);
  for (const auto& [where, expected] : cases) {
    auto next = framework::http_redirect_hop(hop, 302, location(where), kScope);
    ASSERT_TRUE(next.ok()) << where << ": " << next.error_text();
    EXPECT_EQ(next->url.href(), expected) << where;
  }
}

TEST(HttpRedirectHop, RefusalsEndTheRequest) {
  struct Case {
    std::string name;
    std::string from;
    HttpHeaders received;
    int redirects;
    std::string refusal;  // empty: followed
  };
  const std::string start = "https://api.test/start";
  const std::vector<Case> cases = {
      {"the twentieth redirect", start, location("/next"), 19, ""},
      {"a twenty-first redirect", start, location("/next"), 20,
       "request failed: too many redirects (at most 20 are followed)"},
      {"two different locations",
       start,
       {{"Location", "/a"}, {"location", "/b"}},
       0,
       "request failed: the redirect names more than one location"},
      {"the same location twice", start, {{"Location", "/a"}, {"LOCATION", "/a"}}, 0, ""},
      {"not a url", start, location("http://[::1/"), 0,
       "request failed: the redirect location is not a valid url"},
      {"user and password", start, location("https://user:secret@api.test/x?q=1#f"), 0,
       "request failed: redirect to a URL with credentials: https://api.test/x?q=1#f"},
      {"user only", start, location("https://user@api.test/x"), 0,
       "request failed: redirect to a URL with credentials: https://api.test/x"},
      {"password only", start, location("https://:secret@api.test/x"), 0,
       "request failed: redirect to a URL with credentials: https://api.test/x"},
      // Checked before the scope, whose text would show the password.
      {"credentials off the list", start, location("https://user:secret@evil.test:8443/"), 0,
       "request failed: redirect to a URL with credentials: https://evil.test:8443/"},
      // A relative location keeps those of the URL that answered.
      {"credentials taken over", "https://user:secret@api.test/start", location("/next"), 0,
       "request failed: redirect to a URL with credentials: https://api.test/next"},
      {"off the list", start, location("https://evil.test/x"), 0,
       "url not allowed on the configured scope: https://evil.test/x"},
      {"denied on the list", start, location("/private/x"), 0,
       "url not allowed on the configured scope: https://api.test/private/x"},
      {"a data url", start, location("data:,x"), 0,
       "request failed: a redirect may not lead to a data url"},
      {"another scheme", start, location("ftp://api.test/x"), 0, "scheme ftp not supported"},
  };
  for (const auto& c : cases) {
    const HttpHop hop = hop_at(c.from, "GET", kPageHeaders, false, c.redirects);
    auto next = framework::http_redirect_hop(hop, 302, c.received, kScope);
    if (c.refusal.empty()) {
      EXPECT_TRUE(next.ok()) << c.name << ": " << next.error_text();
    } else {
      ASSERT_FALSE(next.ok()) << c.name;
      EXPECT_EQ(next.error_text(), c.refusal) << c.name;
    }
  }
}

TEST(HttpRedirectHop, OnlyTheFiveRedirectStatusesWithALocationAreFollowed) {
  const HttpHeaders with = location("/next");
  const HttpHeaders lower = {{"location", "/next"}};
  const HttpHeaders without = {{"Content-Location", "/next"}};
  struct Case {
    long status;
    HttpHeaders headers;
    bool followed;
  };
  const std::vector<Case> cases = {
      {301, with, true},  {302, with, true},  {303, with, true},     {307, with, true},
      {308, with, true},  {302, lower, true}, {300, with, false},    {304, with, false},
      {305, with, false}, {201, with, false}, {302, without, false}, {307, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::http_is_redirect(c.status, c.headers), c.followed)
        << c.status << " with " << c.headers.size() << " headers";
  }
}

}  // namespace
}  // namespace vendelorbix
