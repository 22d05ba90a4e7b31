#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/http/http_request.h"

namespace vendelorbix {
namespace {

// What a page may set: "" when the header goes out, else the refusal.
TEST(HttpRequestHeaders, WhatFramesTheMessageOrSteersTheConnectionIsRefused) {
  const std::string framing = ": the host frames the request and manages the connection itself";
  struct Case {
    std::string name;
    std::string value;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"Content-Length", "0", "invalid header name \"Content-Length\"" + framing},
      {"content-length", "5", "invalid header name \"content-length\"" + framing},
      {"Transfer-Encoding", "chunked", "invalid header name \"Transfer-Encoding\"" + framing},
      {"CONNECTION", "close", "invalid header name \"CONNECTION\"" + framing},
      {"Keep-Alive", "timeout=5", "invalid header name \"Keep-Alive\"" + framing},
      {"Upgrade", "websocket", "invalid header name \"Upgrade\"" + framing},
      {"TE", "trailers", "invalid header name \"TE\"" + framing},
      {"Trailer", "Expires", "invalid header name \"Trailer\"" + framing},
      {"Expect", "100-continue", "invalid header name \"Expect\"" + framing},
      {"Proxy-Connection", "keep-alive", "invalid header name \"Proxy-Connection\"" + framing},
      {"hOsT", "api.vendelorbix.com", "invalid header name \"hOsT\": the host is the URL's"},
      {"X-HTTP-Method-Override", "TRACE",
       "invalid header name \"X-HTTP-Method-Override\": it names a method that is not allowed"},
      {"x-method-override", "get, connect",
       "invalid header name \"x-method-override\": it names a method that is not allowed"},
      {"X-HTTP-Method", " Track ",
       "invalid header name \"X-HTTP-Method\": it names a method that is not allowed"},
      {"bad name", "1", "invalid header name \"bad name\""},
      {"", "1", "invalid header name \"\""},
      {"x-a", "1\r\nx-injected: 1", "invalid header value for x-a"},
      {"x-a", std::string("1\0x", 3), "invalid header value for x-a"},
      // Near misses and what a front end sets on purpose go out.
      {"Content-Type", "application/json", ""},
      {"Content-Lengths", "1", ""},
      {"X-Transfer-Encoding", "chunked", ""},
      {"Authorization", "Bearer t", ""},
      {"Cookie", "a=1", ""},
      {"Origin", "https://www.vendelorbix.com", ""},
      {"User-Agent", "Vendelorbix", ""},
      {"X-HTTP-Method-Override", "PATCH", ""},
      {"X-Empty", "", ""},
  };
  for (const Case& c : cases) {
    const auto checked = framework::http_check_request_header(c.name, c.value);
    if (c.refusal.empty())
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error_text();
    else
      EXPECT_EQ(checked.ok() ? "" : checked.error_text(), c.refusal) << c.name;
  }
}

TEST(HttpRequestMethods, FetchsMethodsAreUpperCasedAndUnsafeOnesRefused) {
  struct Case {
    std::string method;
    std::string sent;  // empty: refused with `refusal`
    std::string refusal = {};
  };
  const std::vector<Case> cases = {
      {"get", "GET"},
      {"Head", "HEAD"},
      {"post", "POST"},
      {"pUt", "PUT"},
      {"delete", "DELETE"},
      {"options", "OPTIONS"},
      {"GET", "GET"},
      // Others go as written: methods are case-sensitive.
      {"patch", "patch"},
      {"PROPFIND", "PROPFIND"},
      {"CONNECT", "", "invalid method \"CONNECT\": not allowed"},
      {"connect", "", "invalid method \"connect\": not allowed"},
      {"Trace", "", "invalid method \"Trace\": not allowed"},
      {"track", "", "invalid method \"track\": not allowed"},
      {"GET POST", "", "invalid method \"GET POST\""},
      {"GET\r\nX: 1", "", "invalid method \"GET\\r\\nX: 1\""},
      {"", "", "invalid method \"\""},
      {"G\xC3\x89T", "", "invalid method \"G\xC3\x89T\""},
  };
  for (const Case& c : cases) {
    const auto method = framework::http_normalize_method(c.method);
    if (c.sent.empty())
      EXPECT_EQ(method.ok() ? "" : method.error_text(), c.refusal) << c.method;
    else
      EXPECT_EQ(method.ok() ? *method : method.error_text(), c.sent) << c.method;
  }
}

TEST(HttpRequestUrl, CredentialsAreRefusedAndNeverShown) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:secret@www.vendelorbix.com/api?q=1#f",
       "url with credentials not allowed: https://www.vendelorbix.com/api?q=1#f"},
      {"https://user@www.vendelorbix.com/",
       "url with credentials not allowed: https://www.vendelorbix.com/"},
      {"https://:secret@www.vendelorbix.com:8443/",
       "url with credentials not allowed: https://www.vendelorbix.com:8443/"},
      {"https://www.vendelorbix.com/a@b", ""},
  };
  for (const auto& [text, refusal] : cases) {
    const auto url = support::url::parse(text);
    ASSERT_TRUE(url) << text;
    const auto checked = framework::http_check_request_url(*url);
    EXPECT_EQ(checked.ok() ? "" : checked.error_text(), refusal) << text;
  }
}

// A body is held to the limit whichever way it came; one in JSON is counted
// before any of it is built or checked, so its first bad element is not
// what answers.
TEST(HttpRequestBody, ABodyPastTheLimitIsRefusedEitherWay) {
  constexpr std::size_t kLimit = 4;
  const std::string too_large = "request body too large: at most 4 bytes";
  struct Case {
    std::string data;  // the JSON under `data`
    std::optional<std::vector<std::uint8_t>> raw;
    std::string body;  // as sent, when accepted
    std::string refusal = {};
  };
  const std::vector<Case> cases = {
      {"[]", std::nullopt, ""},
      {"[1,2,3,255]", std::nullopt, "\x01\x02\x03\xff"},
      {"[1,2,3,4,5]", std::nullopt, "", too_large},
      {"[1,2,3,4,\"x\"]", std::nullopt, "", too_large},
      {"[1,2,3,4,[5,6]]", std::nullopt, "", too_large},
      {"[1,\"x\"]", std::nullopt, "", "invalid value in data: expected a byte (0-255)"},
      {"null", std::vector<std::uint8_t>{1, 2, 3, 4}, "\x01\x02\x03\x04"},
      {"null", std::vector<std::uint8_t>(5, 0), "", too_large},
  };
  for (const Case& c : cases) {
    const simdjson::padded_string json(
        "{\"c\":{\"method\":\"POST\",\"url\":\"https://www.vendelorbix.com/u\",\"data\":" + c.data +
        "}}");
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc = parser.iterate(json);
    simdjson::ondemand::value config = doc.find_field("c");
    std::optional<framework::ByteBlock> raw;
    if (c.raw)
      raw.emplace(*c.raw);
    const auto read = framework::http_read_request(config, raw, kLimit);
    if (!c.refusal.empty()) {
      EXPECT_EQ(read.ok() ? "accepted" : read.error_text(), c.refusal) << c.data;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.data << ": " << read.error_text();
    ASSERT_TRUE(read->body.has_value()) << c.data;
    EXPECT_EQ(read->body->view(), c.body) << c.data;
  }
}

}  // namespace
}  // namespace vendelorbix
