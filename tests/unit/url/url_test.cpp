// Behaviour of the URL API that the conformance data does not pin down: the typed accessors,
// input that is not valid UTF-8, and the byte-level decoding helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/url/encoding.h"
#include "support/url/url.h"

namespace vendelorbix::support::url {
namespace {

TEST(UrlAccessors, DistinguishAbsentFromEmpty) {
  struct Case {
    const char* input;
    bool has_host;
    std::optional<std::uint16_t> port;
    bool opaque;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"https://example.com/", true, std::nullopt, false, std::nullopt, std::nullopt},
      {"https://example.com:443/", true, std::nullopt, false, std::nullopt, std::nullopt},
      {"https://example.com:8443/?#", true, 8443, false, "", ""},
      {"http://example.com:0/?a=b#c", true, 0, false, "a=b", "c"},
      {"file:///tmp/x", true, std::nullopt, false, std::nullopt, std::nullopt},
      {"mailto:someone@example.com?subject=hi", false, std::nullopt, true, "subject=hi",
       std::nullopt},
      {"sc:/a/b#", false, std::nullopt, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::optional<Url> url = parse(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->has_host(), c.has_host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->has_opaque_path(), c.opaque);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
}

TEST(UrlAccessors, SerializeCanLeaveOutFragment) {
  const std::optional<Url> url = parse("HTTPS://Example.COM:443/a/./b/../c?q#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->serialize(), "https://example.com/a/c?q#frag");
  EXPECT_EQ(url->serialize(/*exclude_fragment=*/true), "https://example.com/a/c?q");
  EXPECT_EQ(url->origin(), "https://example.com");
  EXPECT_EQ(url->path(), "/a/c");
}

TEST(UrlAccessors, PercentEscapesInPathAreNotDecoded) {
  // A letter written as an escape stays escaped, so comparing paths cannot be fooled by it;
  // escaped dots still count as dot segments.
  const std::optional<Url> url = parse("https://example.com/auth/v1/%61uthorize/%2e%2E/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/auth/v1/x");
  const std::optional<Url> letter = parse("https://example.com/auth/v1/%61uthorize");
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->path(), "/auth/v1/%61uthorize");
}

TEST(UrlInvalidUtf8, ReadAsReplacementCharacter) {
  struct Case {
    const char* input;
    std::optional<std::string> href;
  };
  const Case cases[] = {
      {"https://example.com/\xFF", "https://example.com/%EF%BF%BD"},
      {"https://example.com/?\xC3", "https://example.com/?%EF%BF%BD"},
      {"https://example.com/#\xED\xA0\x80", "https://example.com/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"sc://\xE2\x82/", "sc://%EF%BF%BD/"},
      {"sc:\xF8", "sc:%EF%BF%BD"},
      // U+FFFD is not allowed in a domain.
      {"https://exa\xFFmple.com/", std::nullopt},
      {"https://exa%FFmple.com/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::optional<Url> url = parse(c.input);
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

// Hyphens are not checked in URL hosts, except that a Punycode label must not decode to one
// that begins with "xn--" again.
TEST(UrlHostHyphens, OnlyADecodedAcePrefixIsRefused) {
  struct Case {
    const char* input;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://ab--cd.example/", "ab--cd.example"},
      {"https://-ab-.example/", "-ab-.example"},
      {"https://ab--\xC3\xBC.example/", "xn--ab---3ra.example"},  // decodes to "ab--\u00FC"
      {"https://xn--ab---3ra.example/", "xn--ab---3ra.example"},
      {"https://xn--xn---epa/", std::nullopt},  // decodes to "xn--\u00E9"
      {"https://XN--XN---EPA.example/", std::nullopt},
      {"https://a.xn--xn--a--gua.example/", std::nullopt},
      // Full-width letters map to "xn--", so the label is read as Punycode too.
      {"https://\xEF\xBD\x98\xEF\xBD\x8E--xn---epa/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::optional<Url> url = parse(c.input);
    ASSERT_EQ(url.has_value(), c.host.has_value());
    if (url) {
      EXPECT_EQ(url->host(), *c.host);
    }
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBF"
       "bom",
       "\xEF\xBB\xBF"
       "bom"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC0\x80", fffd + fffd},                        // overlong NUL
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong slash
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82"
       "a",
       fffd + "a"},                                      // truncated, then ASCII
      {"\xF0\x9F\x98", fffd},                            // truncated at the end
      {"\x80\xBF", fffd + fffd},                         // stray continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.expected) << "input size " << c.input.size();
  }
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"%41%62", "Ab"},     {"%4", "%4"},     {"%", "%"},
      {"%zz%4g", "%zz%4g"}, {"%%41", "%A"},   {"%FF%00", std::string("\xFF\0", 2)},
      {"a+b", "a+b"},       {"%2B%2b", "++"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
  }
}

TEST(FormUrlencoded, SplitsAndDecodesPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
  EXPECT_EQ(parse_form_urlencoded("&&"), Pairs{});
  EXPECT_EQ(parse_form_urlencoded("code=a%2Bb+c&state=&&x=1=2&flag"),
            (Pairs{{"code", "a+b c"}, {"state", ""}, {"x", "1=2"}, {"flag", ""}}));
  EXPECT_EQ(parse_form_urlencoded("redirect_to=http%3A%2F%2F127.0.0.1%3A4000%2Fauth%2Fcallback%2F"),
            (Pairs{{"redirect_to", "http://127.0.0.1:4000/auth/callback/"}}));
  EXPECT_EQ(parse_form_urlencoded("n=%C3"), (Pairs{{"n", "\xEF\xBF\xBD"}}));
}

}  // namespace
}  // namespace vendelorbix::support::url
