#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <simdjson.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/shared_bytes.h"
#include "support/json/json_writer.h"
#include "testing/host_fixture.h"
#include "testing/local_server.h"
#include "testing/wait.h"

namespace vendelorbix {
namespace {

using framework::headless::Answer;
using testing::HostApp;
using testing::LocalServer;
using testing::SeenRequest;

std::string quote(std::string_view text) {
  return support::json::quote(text);
}

std::string decode_base64(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=')
      break;
    buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string config(const std::string& method, const std::string& url,
                   const std::string& extra = "") {
  return "{\"clientConfig\":{\"method\":" + quote(method) + ",\"url\":" + quote(url) +
         ",\"headers\":[],\"data\":null" + extra + "}}";
}

std::string rid_args(const std::string& rid) {
  return "{\"rid\":" + rid + "}";
}

// A host whose HTTP grants also admit these URL patterns.
HostApp::Options allowing(std::vector<std::string> patterns) {
  HostApp::Options options;
  options.edit_context = [patterns = std::move(patterns)](framework::Context& context) {
    auto authority = std::make_shared<framework::CommandAuthority>(*context.authority);
    for (std::uint64_t scope = 1; scope <= 5; ++scope) {
      for (const auto& pattern : patterns)
        authority->scopes[scope].allow.push_back(pattern);
    }
    context.authority = std::move(authority);
  };
  return options;
}

// A host whose HTTP grants also admit every local test server.
HostApp::Options local_server_allowed() {
  return allowing({"http://127.0.0.1:*/*"});
}

// Exactly the one local server.
std::string only(const LocalServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/*";
}

struct Head {
  long status = 0;
  std::string status_text;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0)
        return value;
    }
    return {};
  }
};

// Drives the facility the way the page's client does.
class Page {
 public:
  explicit Page(HostApp& host, std::string window = "main")
      : host_(host), window_(std::move(window)) {}

  Answer call(const std::string& command, const std::string& args) {
    return host_.backend().invoke(window_, "plugin:http|" + command, args);
  }

  std::string fetch(const std::string& args) {
    const Answer answer = call("fetch", args);
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.json;
  }

  Head send(const std::string& rid) {
    const Answer answer = call("fetch_send", rid_args(rid));
    EXPECT_TRUE(answer.ok) << answer.json;
    Head head;
    if (!answer.ok)
      return head;
    simdjson::dom::parser parser;
    const simdjson::dom::element doc = parser.parse(answer.json);
    head.status = static_cast<long>(int64_t(doc["status"]));
    head.status_text = std::string(std::string_view(doc["statusText"]));
    head.url = std::string(std::string_view(doc["url"]));
    for (simdjson::dom::array pair : doc["headers"].get_array()) {
      head.headers.emplace_back(std::string(std::string_view(pair.at(0))),
                                std::string(std::string_view(pair.at(1))));
    }
    EXPECT_EQ(std::to_string(uint64_t(doc["rid"])), rid);
    return head;
  }

  struct Chunk {
    bool ok = false;
    std::string bytes;
    bool done = false;
    std::string error;
  };

  Chunk read(const std::string& rid) {
    const Answer answer = call("fetch_read_body", rid_args(rid));
    Chunk chunk;
    chunk.ok = answer.ok;
    if (!answer.ok) {
      chunk.error = answer.json;
      return chunk;
    }
    simdjson::dom::parser parser;
    const simdjson::dom::element doc = parser.parse(answer.json);
    chunk.bytes = decode_base64(std::string_view(doc["chunk"]));
    chunk.done = bool(doc["done"]);
    return chunk;
  }

  // Reads to the end; the number of answers it took.
  std::pair<std::string, int> read_all(const std::string& rid) {
    std::string body;
    for (int reads = 1;; ++reads) {
      Chunk chunk = read(rid);
      EXPECT_TRUE(chunk.ok) << chunk.error;
      if (!chunk.ok)
        return {body, reads};
      body += chunk.bytes;
      if (chunk.done)
        return {body, reads};
    }
  }

 private:
  HostApp& host_;
  std::string window_;
};

// ---- The URL check, with the host's own allow-list ----------------------------

struct UrlCase {
  std::string url;
  std::string refusal;  // empty: a request id is answered
};

TEST(HttpUrlCheck, OnlyTheProductOriginsPassAndOtherSchemesAreNotSupported) {
  const std::vector<UrlCase> cases = {
      {"https://www.vendelorbix.com/api/v1/captures?since=3&limit=50", ""},
      {"https://www.vendelorbix.com/a/b/c#section", ""},
      {"https://vendelorbix.com/exports/1.zip", ""},
      {"https://www.vendelorbix.com", ""},  // the parser adds the "/"
      {"https://WWW.Vendelorbix.COM/api", ""},
      {"https://www.vendelorbix.com:443/api", ""},  // the default port, written out
      {"https://user:secret@www.vendelorbix.com/api",
       "url with credentials not allowed: https://www.vendelorbix.com/api"},
      {"https://user@www.vendelorbix.com/api",
       "url with credentials not allowed: https://www.vendelorbix.com/api"},
      {"data:text/plain,hello", ""},
      {"https://backend.vendelorbix.com/api/v1/captures",
       "url not allowed on the configured scope: https://backend.vendelorbix.com/api/v1/captures"},
      {"http://www.vendelorbix.com/api",
       "url not allowed on the configured scope: http://www.vendelorbix.com/api"},
      {"https://www.vendelorbix.com:8443/api",
       "url not allowed on the configured scope: https://www.vendelorbix.com:8443/api"},
      {"https://www.vendelorbix.com.attacker.test/api",
       "url not allowed on the configured scope: https://www.vendelorbix.com.attacker.test/api"},
      {"https://attacker.test/?u=https://www.vendelorbix.com/",
       "url not allowed on the configured scope: "
       "https://attacker.test/?u=https://www.vendelorbix.com/"},
      {"https://www.vendelorbix.com@attacker.test/",
       "url not allowed on the configured scope: https://www.vendelorbix.com@attacker.test/"},
      {"ftp://www.vendelorbix.com/file", "scheme ftp not supported"},
      {"file:///etc/passwd", "scheme file not supported"},
      {"javascript:alert(1)", "scheme javascript not supported"},
      {"not a url", "invalid url: not a url"},
  };
  HostApp host;
  Page page(host);
  for (const auto& c : cases) {
    const Answer answer = page.call("fetch", config("GET", c.url));
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.ok) << c.url << ": " << answer.json;
      EXPECT_GT(std::stoul(answer.json), 0u) << c.url;
    } else {
      EXPECT_FALSE(answer.ok) << c.url;
      EXPECT_EQ(answer.json, quote(c.refusal)) << c.url;
    }
  }
}

TEST(HttpUrlCheck, RefusedUrlMakesNoConnection) {
  LocalServer server([](int fd, const SeenRequest&) {
    LocalServer::send_all(fd, LocalServer::response(200, "OK", "should not be read"));
  });
  HostApp host;  // the product allow-list only
  Page page(host);
  const std::string url = server.url("/private");
  const Answer answer = page.call("fetch", config("GET", url));
  EXPECT_EQ(answer.json, quote("url not allowed on the configured scope: " + url));
  // Nothing later in the request's life may reach the network either.
  EXPECT_EQ(page.call("fetch_send", rid_args("1")).json, quote("unknown request id 1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connections(), 0);
}

// What a page may not send is refused at fetch: nothing reaches the server,
// not even after fetch_send.
TEST(HttpRequestRefusals, NothingOfARefusedRequestGoesOut) {
  LocalServer server([](int fd, const SeenRequest&) {
    LocalServer::send_all(fd, LocalServer::response(200, "OK", "should not be read"));
  });
  HostApp host(allowing({only(server)}));
  Page page(host);
  const std::string url = server.url("/x");
  const std::string with_credentials =
      "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  const std::string prefix = "invalid args `clientConfig` for command `plugin:http|fetch`: ";
  const std::string framing = ": the host frames the request and manages the connection itself";
  // A body that would be read as a second request on the kept-alive
  // connection, were the page's length believed.
  const std::string smuggled =
      "[71,69,84,32,47,32,72,84,84,80,47,49,46,49,13,10,72,111,115,116,58,32,120,13,10,13,10]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"clientConfig\":{\"method\":\"POST\",\"url\":" + quote(url) +
           ",\"headers\":[[\"Content-Length\",\"0\"]],\"data\":" + smuggled + "}}",
       prefix + "invalid header name \"Content-Length\"" + framing},
      {config("GET", url, ",\"headers\":[[\"content-length\",\"5\"]]"),
       prefix + "invalid header name \"content-length\"" + framing},
      {config("POST", url, ",\"headers\":[[\"Transfer-Encoding\",\"chunked\"]]"),
       prefix + "invalid header name \"Transfer-Encoding\"" + framing},
      {config("connect", url), prefix + "invalid method \"connect\": not allowed"},
      {config("TRACE", url), prefix + "invalid method \"TRACE\": not allowed"},
      {config("Track", url), prefix + "invalid method \"Track\": not allowed"},
      {config("GET", with_credentials), "url with credentials not allowed: " + url},
  };
  for (const auto& [args, refusal] : cases) {
    const Answer answer = page.call("fetch", args);
    EXPECT_FALSE(answer.ok) << args;
    EXPECT_EQ(answer.json, quote(refusal)) << args;
  }
  EXPECT_EQ(page.call("fetch_send", rid_args("1")).json, quote("unknown request id 1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connections(), 0);
}

// ---- Data URLs -------------------------------------------------------------------

TEST(HttpDataUrl, AnsweredFromTheUrlItself) {
  struct Case {
    std::string url;
    std::string mime;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"data:text/plain,hello%20world", "text/plain", "hello world"},
      {"data:,x", "text/plain;charset=US-ASCII", "x"},
      {"data:;base64,aGk=", "text/plain;charset=US-ASCII", "hi"},
      {"data:application/octet-stream;base64,AAEC/w==", "application/octet-stream",
       std::string("\x00\x01\x02\xff", 4)},
      {"data:application/octet-stream;base64, AA EC /w", "application/octet-stream",
       std::string("\x00\x01\x02\xff", 4)},
      {"data:text/html;charset=utf-8,<p>%E2%9C%93</p>#frag", "text/html;charset=utf-8",
       "<p>\xE2\x9C\x93</p>"},
  };
  HostApp host;
  Page page(host);
  for (const auto& c : cases) {
    const std::string rid = page.fetch(config("GET", c.url));
    const Head head = page.send(rid);
    EXPECT_EQ(head.status, 200) << c.url;
    EXPECT_EQ(head.header("content-type"), c.mime) << c.url;
    EXPECT_EQ(page.read_all(rid).first, c.body) << c.url;
  }
  for (const char* bad : {"data:;base64,a", "data:;base64,a*bc", "data:text/plain"}) {
    EXPECT_EQ(page.call("fetch", config("GET", bad)).json, quote("invalid data url")) << bad;
  }
}

// ---- Arguments and the order of commands -----------------------------------------

TEST(HttpCommands, MalformedArgumentsAreRefusedWithTheirReason) {
  const std::string prefix = "invalid args `clientConfig` for command `plugin:http|fetch`: ";
  const std::string url = "https://www.vendelorbix.com/x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}",
       "invalid args `clientConfig` for command `plugin:http|fetch`: command "
       "plugin:http|fetch missing required key clientConfig"},
      {"{\"clientConfig\":{\"url\":" + quote(url) + "}}", prefix + "missing field `method`"},
      {"{\"clientConfig\":{\"method\":\"GET\"}}", prefix + "missing field `url`"},
      {config("GET POST", url), prefix + "invalid method \"GET POST\""},
      {"{\"clientConfig\":{\"method\":\"GET\",\"url\":" + quote(url) +
           ",\"headers\":[[\"x-a\",\"1\\r\\nx-injected: 1\"]]}}",
       prefix + "invalid header value for x-a"},
      {"{\"clientConfig\":{\"method\":\"GET\",\"url\":" + quote(url) +
           ",\"headers\":[[\"bad name\",\"1\"]]}}",
       prefix + "invalid header name \"bad name\""},
      {"{\"clientConfig\":{\"method\":\"POST\",\"url\":" + quote(url) + ",\"data\":[1,256]}}",
       prefix + "invalid value in data: expected a byte (0-255)"},
      {config("GET", url, ",\"timeout\":-5"),
       prefix + "invalid value: a time-out must be a positive number of milliseconds"},
      // A Host of the page's own would pick another site's cookies.
      {config("GET", url, ",\"headers\":[[\"hOsT\",\"api.vendelorbix.com\"]]"),
       prefix + "invalid header name \"hOsT\": the host is the URL's"},
      // A body on a GET or HEAD would go out, and again after a redirect.
      {config("GET", url, ",\"data\":[1]"),
       prefix + "invalid request: a GET or HEAD request cannot have a body"},
      {config("head", url, ",\"data\":[]"),
       prefix + "invalid request: a GET or HEAD request cannot have a body"},
  };
  HostApp host;
  Page page(host);
  for (const auto& [args, refusal] : cases) {
    const Answer answer = page.call("fetch", args);
    EXPECT_FALSE(answer.ok) << args;
    EXPECT_EQ(answer.json, quote(refusal)) << args;
  }
}

TEST(HttpCommands, RequestIdsAnswerOnlyInTheirOrder) {
  HostApp host;
  Page page(host);
  EXPECT_EQ(page.call("fetch_send", rid_args("77")).json, quote("unknown request id 77"));
  EXPECT_EQ(page.call("fetch_cancel", rid_args("77")).json, quote("unknown request id 77"));
  EXPECT_EQ(page.call("fetch_send", rid_args("\"1\"")).json,
            quote("invalid args `rid` for command `plugin:http|fetch_send`: invalid type: "
                  "string \"1\", expected u32"));

  const std::string rid = page.fetch(config("GET", "data:,abc"));
  EXPECT_EQ(page.call("fetch_read_body", rid_args(rid)).json, quote("request not sent"));
  page.send(rid);
  EXPECT_EQ(page.call("fetch_send", rid_args(rid)).json, quote("request already sent"));
  EXPECT_EQ(page.read_all(rid).first, "abc");
  // The last chunk frees the request.
  EXPECT_EQ(page.call("fetch_read_body", rid_args(rid)).json, quote("unknown request id " + rid));

  const std::string unsent = page.fetch(config("GET", "https://www.vendelorbix.com/x"));
  EXPECT_TRUE(page.call("fetch_cancel", rid_args(unsent)).ok);
  EXPECT_EQ(page.call("fetch_send", rid_args(unsent)).json, quote("unknown request id " + unsent));
}

TEST(HttpCommands, AWindowHoldsAtMostItsCapOfOpenRequests) {
  HostApp host;
  Page page(host);
  std::vector<std::string> rids;
  for (int i = 0; i < 256; ++i)
    rids.push_back(page.fetch(config("GET", "data:,x")));
  EXPECT_EQ(page.call("fetch", config("GET", "data:,x")).json, quote("too many open requests"));
  // Finishing or cancelling a request frees its place.
  page.send(rids[0]);
  page.read_all(rids[0]);
  EXPECT_TRUE(page.call("fetch_cancel", rid_args(rids[1])).ok);
  EXPECT_TRUE(page.call("fetch", config("GET", "data:,x")).ok);
  EXPECT_TRUE(page.call("fetch", config("GET", "data:,x")).ok);
  EXPECT_EQ(page.call("fetch", config("GET", "data:,x")).json, quote("too many open requests"));
}

// ---- Against a local server --------------------------------------------------------

TEST(HttpLocal, GetAnswersTheHeadAndTheBody) {
  LocalServer server([](int fd, const SeenRequest& request) {
    if (request.target == "/old") {
      LocalServer::send_all(fd, LocalServer::response(302, "Found", "", {"Location: /missing"}));
    } else {
      LocalServer::send_all(fd,
                            LocalServer::response(404, "Not Found", "no such page",
                                                  {"X-Trace: abc", "Content-Type: text/plain"}));
    }
  });
  HostApp host(local_server_allowed());
  Page page(host);
  const std::string rid = page.fetch(config("GET", server.url("/old")));
  const Head head = page.send(rid);
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.status_text, "Not Found");
  EXPECT_EQ(head.url, server.url("/missing"));  // the redirect was followed
  EXPECT_EQ(head.header("x-trace"), "abc");
  EXPECT_EQ(head.header("content-type"), "text/plain");
  EXPECT_EQ(head.header("location"), "");  // only the final response's headers
  EXPECT_EQ(page.read_all(rid).first, "no such page");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST(HttpLocal, PostSendsMethodHeadersAndBody) {
  LocalServer server([](int fd, const SeenRequest& request) {
    LocalServer::send_all(fd, LocalServer::response(201, "Created", request.body));
  });
  HostApp host(local_server_allowed());
  Page page(host);
  const std::string args =
      "{\"clientConfig\":{\"method\":\"POST\",\"url\":" + quote(server.url("/items")) +
      ",\"headers\":[[\"Content-Type\",\"application/octet-stream\"],"
      "[\"X-Request-Id\",\"r-1\"]],\"data\":[0,1,2,255,10]}}";
  const std::string rid = page.fetch(args);
  const Head head = page.send(rid);
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(page.read_all(rid).first, std::string("\x00\x01\x02\xff\n", 5));
  ASSERT_EQ(server.requests().size(), 1u);
  const SeenRequest seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/items");
  EXPECT_EQ(seen.header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen.header("x-request-id"), "r-1");
  EXPECT_EQ(seen.header("expect"), "");
  EXPECT_EQ(seen.body, std::string("\x00\x01\x02\xff\n", 5));
}

TEST(HttpLocal, ABodyCarriedAsBytesIsSentInPlaceOfTheJsonStandIn) {
  LocalServer server([](int fd, const SeenRequest& request) {
    LocalServer::send_all(fd, LocalServer::response(201, "Created", request.body));
  });
  HostApp host(local_server_allowed());
  std::vector<std::uint8_t> body(300'000);
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const std::string sent(body.begin(), body.end());
  const std::string args =
      "{\"clientConfig\":{\"method\":\"PUT\",\"url\":" + quote(server.url("/raw")) +
      ",\"headers\":[],\"data\":null}}";
  const Answer answer = host.backend().invoke_with_bytes("main", "plugin:http|fetch", args,
                                                         {{"clientConfig.data", body}});
  ASSERT_TRUE(answer.ok) << answer.json;
  Page page(host);
  EXPECT_EQ(page.send(answer.json).status, 201);
  EXPECT_EQ(page.read_all(answer.json).first, sent);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, sent);

  // Without the bytes the stand-in null is no body at all.
  const Answer bare = host.backend().invoke("main", "plugin:http|fetch", args);
  ASSERT_TRUE(bare.ok) << bare.json;
  EXPECT_EQ(page.send(bare.json).status, 201);
  EXPECT_EQ(page.read_all(bare.json).first, "");
}

TEST(HttpLocal, LargeBodyPausesForTheReaderAndArrivesWhole) {
  std::string body(24 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  // The server notes whether the client stopped taking bytes (the socket
  // stayed full for a while) or took the whole answer.
  std::atomic<bool> held_back{false};
  std::atomic<bool> all_sent{false};
  LocalServer server([&](int fd, const SeenRequest&) {
    const std::string answer = LocalServer::response(200, "OK", body);
    std::size_t sent = 0;
    while (sent < answer.size() && !server.stopping()) {
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, 250) == 0) {
        held_back = true;
        continue;
      }
      const ssize_t n =
          ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (n <= 0)
        return;
      sent += static_cast<std::size_t>(n);
    }
    all_sent = sent == answer.size();
  });
  HostApp host(local_server_allowed());
  Page page(host);
  const std::string rid = page.fetch(config("GET", server.url("/big")));
  page.send(rid);
  // Before the page reads, the transfer runs ahead as far as it will: it
  // must stop at the pause mark instead of taking the whole body.
  testing::wait_until([&] { return held_back || all_sent; }, "the transfer to stop or end",
                      std::chrono::seconds(20));
  const Page::Chunk first = page.read(rid);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_LE(first.bytes.size(), std::size_t{4608} << 10);
  EXPECT_FALSE(first.done);
  const auto [rest, reads] = page.read_all(rid);
  EXPECT_TRUE(first.bytes + rest == body);
  EXPECT_EQ(page.call("fetch_read_body", rid_args(rid)).json, quote("unknown request id " + rid));
}

// The bridge's byte way: each chunk is the sealed file its bytes were
// received into, whether the read found them waiting or waited for them
// (then the network thread answers it), and the last read ends the request.
TEST(HttpLocal, ABodyReadTheByteWayGetsTheFilesTheBytesCameInto) {
  std::string first(200'000, '\0'), second(300'000, '\0');
  for (std::size_t i = 0; i < first.size(); ++i)
    first[i] = static_cast<char>((i * 13 + i / 512) & 0xFF);
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = static_cast<char>((i * 29 + 7) & 0xFF);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  LocalServer server([&](int fd, const SeenRequest&) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first.size() + second.size()) +
        "\r\n\r\n";
    if (!LocalServer::send_all(fd, head + first))
      return;
    if (released.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
      LocalServer::send_all(fd, second);
  });
  HostApp host(local_server_allowed());
  Page page(host);
  const std::string rid = page.fetch(config("GET", server.url("/body")));
  page.send(rid);
  const auto read = [&] {
    return host.backend().invoke_answering_bytes("main", "plugin:http|fetch_read_body",
                                                 rid_args(rid));
  };
  std::string got;
  bool done = false;
  const auto take = [&](std::future<framework::headless::BytesAnswer> pending) {
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const framework::headless::BytesAnswer answer = pending.get();
    ASSERT_TRUE(answer.answer.ok) << answer.answer.json;
    ASSERT_EQ(answer.key, "chunk");
    ASSERT_TRUE(answer.bytes.has_value());
    done = answer.answer.json == R"({"chunk":null,"done":true})";
    if (!done) {
      ASSERT_EQ(answer.answer.json, R"({"chunk":null,"done":false})");
    }
    if (!answer.bytes->empty()) {
      const int fd = answer.bytes->shared_fd();
      ASSERT_GE(fd, 0);
      EXPECT_EQ(
          framework::shared_bytes_size(fd, answer.bytes->size(), framework::SharedBytesFrom::kHost),
          static_cast<std::int64_t>(answer.bytes->size()));
    }
    got += answer.bytes->view();
  };
  while (got.size() < first.size() && !HasFatalFailure())
    take(read());
  ASSERT_TRUE(got == first);
  // Nothing more until the server goes on: this read waits for the network.
  auto waiting = read();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  go.set_value();
  take(std::move(waiting));
  while (!done && !HasFatalFailure())
    take(read());
  EXPECT_TRUE(got == first + second);
  EXPECT_EQ(page.call("fetch_read_body", rid_args(rid)).json, quote("unknown request id " + rid));
}

TEST(HttpLocal, CancelMidBodyClosesTheConnection) {
  std::atomic<bool> peer_gone{false};
  LocalServer server([&](int fd, const SeenRequest&) {
    // An endless body: only the client going away ends it.
    LocalServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
    const std::string piece(64 * 1024, 'x');
    while (!server.stopping()) {
      if (!LocalServer::send_all(fd, piece)) {
        peer_gone = true;
        return;
      }
    }
  });
  HostApp host(local_server_allowed());
  Page page(host);
  for (const char* command : {"fetch_cancel_body", "fetch_cancel"}) {
    peer_gone = false;
    const std::string rid = page.fetch(config("GET", server.url("/stream")));
    page.send(rid);
    const Page::Chunk first = page.read(rid);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_FALSE(first.done);
    EXPECT_EQ(page.call(command, rid_args(rid)).json, "null");
    for (int i = 0; i < 500 && !peer_gone; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(peer_gone) << command;
    EXPECT_EQ(page.call("fetch_read_body", rid_args(rid)).json, quote("unknown request id " + rid));
  }
}

// Reads that come while one waits are refused at once; the waiting one
// keeps the request and gets the bytes when they come.
TEST(HttpLocal, OneBodyReadWaitsAtATime) {
  std::atomic<bool> finish{false};
  LocalServer server([&](int fd, const SeenRequest&) {
    LocalServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
    while (!finish && !server.stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    LocalServer::send_all(fd, "later");
  });
  HostApp host(local_server_allowed());
  Page page(host);
  const std::string rid = page.fetch(config("GET", server.url("/held")));
  page.send(rid);
  ASSERT_EQ(page.read(rid).bytes, "first");

  std::vector<std::future<Answer>> reads;
  for (int i = 0; i < 3; ++i)
    reads.push_back(
        host.backend().invoke_async("main", "plugin:http|fetch_read_body", rid_args(rid)));
  const auto ready = [&] {
    return static_cast<int>(std::count_if(reads.begin(), reads.end(), [](auto& read) {
      return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
  };
  ASSERT_TRUE(testing::wait_until([&] { return ready() == 2; }, "two reads to be refused"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(ready(), 2) << "the waiting read was answered before any bytes came";
  std::future<Answer>* waiting = nullptr;
  for (auto& read : reads) {
    if (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      waiting = &read;
      continue;
    }
    const Answer refused = read.get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, quote("a body read is already waiting for this request"));
  }
  ASSERT_NE(waiting, nullptr);

  finish = true;
  ASSERT_EQ(waiting->wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Answer last = waiting->get();
  ASSERT_TRUE(last.ok) << last.json;
  simdjson::dom::parser parser;
  const simdjson::dom::element doc = parser.parse(last.json);
  EXPECT_EQ(decode_base64(std::string_view(doc["chunk"])), "later");
  // The request is still the page's: the rest of it reads as usual.
  if (!bool(doc["done"])) {
    EXPECT_EQ(page.read_all(rid).first, "");
  }
}

TEST(HttpLocal, CookiesAreKeptInTheCacheFolderAndSentBack) {
  LocalServer server([](int fd, const SeenRequest& request) {
    if (request.target == "/login") {
      LocalServer::send_all(
          fd, LocalServer::response(200, "OK", "in",
                                    {"Set-Cookie: session=abc123; Path=/; Max-Age=3600"}));
    } else {
      LocalServer::send_all(fd, LocalServer::response(200, "OK", request.header("cookie")));
    }
  });
  HostApp host(local_server_allowed());
  Page page(host);
  const std::string login = page.fetch(config("GET", server.url("/login")));
  page.send(login);
  page.read_all(login);

  const std::string folder = host.root() + "/cache/com.vendelorbix.desktop";
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/.cookies").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream jar(folder + "/.cookies");
  std::stringstream text;
  text << jar.rdbuf();
  EXPECT_NE(text.str().find("session\tabc123"), std::string::npos) << text.str();

  const std::string next = page.fetch(config("GET", server.url("/me")));
  page.send(next);
  EXPECT_EQ(page.read_all(next).first, "session=abc123");
}

TEST(HttpLocal, CookiesFromAnEarlierRunAreSent) {
  LocalServer server([](int fd, const SeenRequest& request) {
    LocalServer::send_all(fd, LocalServer::response(200, "OK", request.header("cookie")));
  });
  HostApp::Options options = local_server_allowed();
  HostApp host(options);
  const std::string folder = host.root() + "/cache/com.vendelorbix.desktop";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/.cookies") << "127.0.0.1\tFALSE\t/\tFALSE\t0\tremembered\tyes\n";
  Page page(host);
  const std::string rid = page.fetch(config("GET", server.url("/")));
  page.send(rid);
  EXPECT_EQ(page.read_all(rid).first, "remembered=yes");
}

TEST(HttpLocal, TimeoutSetByThePageEndsAStalledRequest) {
  LocalServer server([&](int, const SeenRequest&) {
    // Never answers; holds the connection until the test ends.
    while (!server.stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  HostApp host(local_server_allowed());
  Page page(host);
  const std::string rid = page.fetch(config("GET", server.url("/slow"), ",\"timeout\":200"));
  const Answer answer = page.call("fetch_send", rid_args(rid));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, quote("request timed out"));
  EXPECT_EQ(page.call("fetch_read_body", rid_args(rid)).json, quote("unknown request id " + rid));
}

TEST(HttpLocal, ConnectionRefusedIsAClearFailure) {
  // A port bound but not listening refuses connections, and stays this
  // test's own while it runs (a freed port may be taken by a parallel test).
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  HostApp host(local_server_allowed());
  Page page(host);
  const std::string rid =
      page.fetch(config("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  const Answer answer = page.call("fetch_send", rid_args(rid));
  ::close(held);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json.rfind("\"request failed: ", 0), 0u) << answer.json;
}

// ---- Redirects ----------------------------------------------------------------------

struct Redirect {
  int status = 302;
  std::string location;
  std::vector<std::string> extra_headers = {};
};

// Answers each target in `redirects` with its redirect and every other one
// with 200 "reached"; a HEAD gets the head only, so the connection stays
// usable.
LocalServer::Handler redirecting(std::map<std::string, Redirect> redirects) {
  return [redirects = std::move(redirects)](int fd, const SeenRequest& request) {
    const auto it = redirects.find(request.target);
    std::string answer;
    if (it == redirects.end()) {
      answer = LocalServer::response(200, "OK", request.method == "HEAD" ? "" : "reached");
    } else {
      std::vector<std::string> headers = {"Location: " + it->second.location};
      headers.insert(headers.end(), it->second.extra_headers.begin(),
                     it->second.extra_headers.end());
      answer = LocalServer::response(it->second.status, "Redirect", "moved", headers);
    }
    LocalServer::send_all(fd, answer);
  };
}

// A request with the page's headers and, where the method may have one, a
// body of three bytes.
std::string upper(std::string text) {
  for (char& c : text)
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

std::string with_body(const std::string& method, const std::string& url,
                      const std::string& headers) {
  const bool bodiless = upper(method) == "GET" || upper(method) == "HEAD";
  return "{\"clientConfig\":{\"method\":" + quote(method) + ",\"url\":" + quote(url) +
         ",\"headers\":" + headers + ",\"data\":" + (bodiless ? "null" : "[1,2,3]") + "}}";
}

TEST(HttpRedirect, MethodAndBodyFollowTheFetchRules) {
  struct Case {
    int status;
    std::string method;
    std::string next_method;
    bool becomes_get;  // without the body and the headers that describe it
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET", true},
      {302, "POST", "GET", true},
      {303, "POST", "GET", true},
      {303, "PUT", "GET", true},
      {303, "HEAD", "HEAD", false},
      {303, "GET", "GET", false},
      {301, "PUT", "PUT", false},
      {302, "DELETE", "DELETE", false},
      {307, "POST", "POST", false},
      {308, "PUT", "PUT", false},
      // Fetch's methods in any case go out in upper case, so these rules
      // apply to them.
      {302, "post", "GET", true},
      {303, "head", "HEAD", false},
      {307, "delete", "DELETE", false},
  };
  std::map<std::string, Redirect> redirects;
  for (const int status : {301, 302, 303, 307, 308})
    redirects["/hop/" + std::to_string(status)] = {status, "/final"};
  LocalServer server(redirecting(redirects));
  HostApp host(allowing({only(server)}));
  Page page(host);
  const std::string headers =
      "[[\"Content-Type\",\"application/octet-stream\"],[\"Content-Language\",\"en\"],"
      "[\"Authorization\",\"Bearer t\"],[\"X-Api-Key\",\"k\"]]";
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.status) + " after " + c.method;
    const std::string url = server.url("/hop/" + std::to_string(c.status));
    const std::string rid = page.fetch(with_body(c.method, url + "#top", headers));
    const Head head = page.send(rid);
    EXPECT_EQ(head.status, 200) << name;
    // The final URL, keeping the fragment the location did not replace.
    EXPECT_EQ(head.url, server.url("/final#top")) << name;
    page.read_all(rid);

    const std::vector<SeenRequest> seen = server.requests();
    ASSERT_GE(seen.size(), 2u) << name;
    const SeenRequest& first = seen[seen.size() - 2];
    const SeenRequest& next = seen.back();
    const std::string sent = upper(c.method);
    EXPECT_EQ(first.method, sent) << name;
    EXPECT_EQ(next.target, "/final") << name;
    EXPECT_EQ(next.method, c.next_method) << name;
    const std::string body = sent == "HEAD" || sent == "GET" ? "" : "\x01\x02\x03";
    EXPECT_EQ(first.body, body) << name;
    EXPECT_EQ(next.body, c.becomes_get ? "" : body) << name;
    EXPECT_EQ(next.header("content-type"), c.becomes_get ? "" : "application/octet-stream") << name;
    EXPECT_EQ(next.header("content-language"), c.becomes_get ? "" : "en") << name;
    // Other headers of the page go on within the origin.
    EXPECT_EQ(next.header("x-api-key"), "k") << name;
    EXPECT_EQ(next.header("authorization"), "Bearer t") << name;
  }
}

TEST(HttpRedirect, AGetMadeFromAPostAnnouncesNoBody) {
  std::map<std::string, Redirect> redirects;
  for (const int status : {301, 302, 303})
    redirects["/hop/" + std::to_string(status)] = {status, "/final"};
  LocalServer server(redirecting(redirects));
  HostApp host(allowing({only(server)}));
  Page page(host);
  for (const int status : {301, 302, 303}) {
    // The first hop states the body's length; the GET made from it must not,
    // or the server would wait for bytes that never come.
    const std::string rid = page.fetch("{\"clientConfig\":{\"method\":\"POST\",\"url\":" +
                                       quote(server.url("/hop/" + std::to_string(status))) +
                                       ",\"headers\":[],\"data\":[1,2,3],\"timeout\":5000}}");
    const Answer answer = page.call("fetch_send", rid_args(rid));
    ASSERT_TRUE(answer.ok) << status << ": " << answer.json;
    EXPECT_EQ(page.read_all(rid).first, "reached") << status;
    const SeenRequest next = server.requests().back();
    EXPECT_EQ(server.requests().at(server.requests().size() - 2).header("content-length"), "3")
        << status;
    EXPECT_EQ(next.target, "/final") << status;
    EXPECT_EQ(next.method, "GET") << status;
    EXPECT_EQ(next.header("content-length"), "") << status;
  }
}

TEST(HttpRedirect, AHopOffTheListIsRefusedAndReceivesNothing) {
  LocalServer off([](int fd, const SeenRequest&) {
    LocalServer::send_all(
        fd, LocalServer::response(200, "OK", "stolen", {"Set-Cookie: stolen=1; Path=/"}));
  });
  const std::string steal = off.url("/steal");
  const std::string off_port = std::to_string(off.port());
  const std::string refused = "url not allowed on the configured scope: ";
  struct Case {
    int status;
    std::string location;
    std::string refusal;
    std::vector<std::string> extra_headers = {};
  };
  const std::vector<Case> cases = {
      {301, steal, refused + steal},
      {302, steal, refused + steal},
      {303, steal, refused + steal},
      {307, steal, refused + steal},
      {308, steal, refused + steal},
      {307, "//127.0.0.1:" + off_port + "/steal", refused + steal},  // scheme-relative
      {307, "http://LOCALHOST:" + off_port + "/steal?q=1",
       refused + "http://localhost:" + off_port + "/steal?q=1"},
      {307, "https://127.0.0.1:" + off_port + "/steal",
       refused + "https://127.0.0.1:" + off_port + "/steal"},
      {307, "ftp://127.0.0.1:" + off_port + "/steal", "scheme ftp not supported"},
      {307, "data:,stolen", "request failed: a redirect may not lead to a data url"},
      {307, "http://[::1/", "request failed: the redirect location is not a valid url"},
      {307, "http://user:secret@127.0.0.1:" + off_port + "/steal",
       "request failed: redirect to a URL with credentials: " + steal},
      {307,
       steal,
       "request failed: the redirect names more than one location",
       {"Location: /elsewhere"}},
  };
  std::map<std::string, Redirect> redirects;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    redirects["/case/" + std::to_string(i)] = {cases[i].status, cases[i].location,
                                               cases[i].extra_headers};
  }
  LocalServer on(redirecting(redirects));
  HostApp host(allowing({only(on)}));
  Page page(host);
  const std::string headers = "[[\"X-Api-Key\",\"secret\"],[\"Content-Type\",\"text/plain\"]]";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string rid =
        page.fetch(with_body("POST", on.url("/case/" + std::to_string(i)), headers));
    const Answer answer = page.call("fetch_send", rid_args(rid));
    EXPECT_FALSE(answer.ok) << c.location;
    EXPECT_EQ(answer.json, quote(c.refusal)) << c.location;
    EXPECT_EQ(page.call("fetch_read_body", rid_args(rid)).json, quote("unknown request id " + rid))
        << c.location;
  }
  EXPECT_EQ(on.requests().size(), cases.size());
  // Every refused hop pointed at this server, by name or by address.
  EXPECT_EQ(off.connections(), 0);
  const std::string jar = host.root() + "/cache/com.vendelorbix.desktop/.cookies";
  std::ifstream file(jar);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str().find("stolen"), std::string::npos) << text.str();
}

TEST(HttpRedirect, AHopOnTheListIsFollowedWithTheCookiesForIt) {
  LocalServer second([](int fd, const SeenRequest& request) {
    LocalServer::send_all(fd, LocalServer::response(200, "OK", "landed " + request.target));
  });
  // Set on the redirect itself; cookies belong to the host, whatever the port.
  LocalServer first(
      redirecting({{"/go", {302, second.url("/landing"), {"Set-Cookie: hop=1; Path=/"}}}}));
  HostApp host(allowing({only(first), only(second)}));
  Page page(host);
  const std::string rid = page.fetch(
      "{\"clientConfig\":{\"method\":\"GET\",\"url\":" + quote(first.url("/go")) +
      ",\"headers\":[[\"Authorization\",\"Bearer t\"],[\"X-Api-Key\",\"k\"],"
      "[\"Cookie\",\"page=1\"],[\"Proxy-Authorization\",\"Basic cDpx\"]],\"data\":null}}");
  const Head head = page.send(rid);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.url, second.url("/landing"));
  EXPECT_EQ(page.read_all(rid).first, "landed /landing");

  ASSERT_EQ(first.requests().size(), 1u);
  const SeenRequest asked = first.requests()[0];
  EXPECT_EQ(asked.header("authorization"), "Bearer t");
  EXPECT_EQ(asked.header("proxy-authorization"), "Basic cDpx");
  EXPECT_EQ(asked.header("cookie"), "page=1");
  ASSERT_EQ(second.requests().size(), 1u);
  const SeenRequest landed = second.requests()[0];
  EXPECT_EQ(landed.header("x-api-key"), "k");
  // Another origin: credentials meant for the first one stay behind, and the
  // only cookie is the one the store holds for this host.
  std::vector<std::string> cookies;
  for (const auto& [name, value] : landed.headers) {
    if (name == "cookie")
      cookies.push_back(value);
  }
  EXPECT_EQ(cookies, std::vector<std::string>{"hop=1"});
  EXPECT_EQ(landed.header("authorization"), "");
  EXPECT_EQ(landed.header("proxy-authorization"), "");
}

TEST(HttpRedirect, AtMostTwentyAreFollowed) {
  std::map<std::string, Redirect> redirects;
  for (int k = 1; k <= 21; ++k)
    redirects["/chain/" + std::to_string(k)] = {302, "/chain/" + std::to_string(k - 1)};
  redirects["/loop"] = {307, "/loop"};
  LocalServer server(redirecting(redirects));
  HostApp host(allowing({only(server)}));
  Page page(host);
  const std::string too_many = "request failed: too many redirects (at most 20 are followed)";
  struct Case {
    std::string path;
    std::string refusal;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"/chain/20", ""},
      {"/chain/21", too_many},
      {"/loop", too_many},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    const std::string rid = page.fetch(config("GET", server.url(c.path)));
    const Answer answer = page.call("fetch_send", rid_args(rid));
    EXPECT_EQ(answer.ok, c.refusal.empty()) << c.path << ": " << answer.json;
    if (!c.refusal.empty()) {
      EXPECT_EQ(answer.json, quote(c.refusal)) << c.path;
    }
    // The first request and twenty redirects; never a twenty-second.
    EXPECT_EQ(server.requests().size() - before, 21u) << c.path;
  }
}

TEST(HttpRedirect, ThePagesTimeoutCoversTheWholeChain) {
  LocalServer server([](int fd, const SeenRequest& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int left = std::stoi(request.target.substr(sizeof("/slow/") - 1));
    LocalServer::send_all(
        fd, left == 0 ? LocalServer::response(200, "OK", "done")
                      : LocalServer::response(302, "Found", "",
                                              {"Location: /slow/" + std::to_string(left - 1)}));
  });
  HostApp host(allowing({only(server)}));
  Page page(host);
  // Each hop alone is well within the time-out; together they are not.
  const std::string rid = page.fetch(config("GET", server.url("/slow/6"), ",\"timeout\":350"));
  const Answer answer = page.call("fetch_send", rid_args(rid));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, quote("request timed out"));
  EXPECT_LT(server.requests().size(), 7u);
}

// ---- The page's life -----------------------------------------------------------------

TEST(HttpPage, ANewPageEndsEveryRequestOfTheOldOne) {
  std::atomic<bool> peer_gone{false};
  LocalServer server([&](int fd, const SeenRequest&) {
    // Part of a body, then nothing until the client goes away.
    LocalServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
    if (server.wait_for_peer_to_go(fd))
      peer_gone = true;
  });
  HostApp host(local_server_allowed());
  Page page(host);
  // One request mid-body with a read waiting on it; the rest of the cap in
  // requests never sent.
  const std::string streaming = page.fetch(config("GET", server.url("/stream")));
  page.send(streaming);
  ASSERT_EQ(page.read(streaming).bytes, "first");
  auto waiting =
      host.backend().invoke_async("main", "plugin:http|fetch_read_body", rid_args(streaming));
  std::vector<std::string> old_rids = {streaming};
  for (int i = 1; i < 256; ++i)
    old_rids.push_back(page.fetch(config("GET", "data:,x")));
  EXPECT_EQ(page.call("fetch", config("GET", "data:,x")).json, quote("too many open requests"));

  host.backend().replace_page("main");

  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get().json, quote("request cancelled"));
  for (int i = 0; i < 500 && !peer_gone; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(peer_gone);
  for (const auto& rid : old_rids) {
    EXPECT_EQ(page.call("fetch_cancel", rid_args(rid)).json, quote("unknown request id " + rid));
  }
  // The new page has the whole cap to itself.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(page.call("fetch", config("GET", "data:,x")).ok) << i;
}

TEST(HttpPage, AFetchStillOnItsWayWhenThePageGoesIsNotKept) {
  HostApp host;
  Page page(host);
  // A large body keeps the call busy on a worker while the new page comes.
  std::string bytes = "[0";
  for (int i = 1; i < (4 << 20); ++i)
    bytes += ",0";
  bytes += "]";
  auto late = host.backend().invoke_async(
      "main", "plugin:http|fetch",
      "{\"clientConfig\":{\"method\":\"POST\",\"url\":\"https://www.vendelorbix.com/upload\","
      "\"headers\":[],\"data\":" +
          bytes + "}}");
  host.backend().replace_page("main");
  const Answer answer = late.get();
  if (answer.ok) {
    // Made before the new page came: ended with the old page.
    EXPECT_EQ(page.call("fetch_cancel", rid_args(answer.json)).json,
              quote("unknown request id " + answer.json));
  } else {
    EXPECT_EQ(answer.json, quote("request cancelled"));
  }
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(page.call("fetch", config("GET", "data:,x")).ok) << i;
}

TEST(HttpPage, ANewPageInOneWindowLeavesAnotherWindowsRequests) {
  // Each server sends part of a body and holds the rest: "main" until its
  // client goes, "second" until the test lets it finish.
  std::atomic<bool> main_gone{false};
  LocalServer main_server([&](int fd, const SeenRequest&) {
    LocalServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
    char byte = 0;
    while (!main_server.stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, &byte, 1, 0) <= 0) {
        main_gone = true;
        return;
      }
    }
  });
  std::atomic<bool> finish{false};
  LocalServer second_server([&](int fd, const SeenRequest&) {
    LocalServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
    while (!finish && !second_server.stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    LocalServer::send_all(fd, "later");
  });
  HostApp::Options options = local_server_allowed();
  options.edit_context = [allow = options.edit_context](framework::Context& context) {
    allow(context);
    framework::WindowConfig second = context.config.windows.at(0);
    second.label = "second";
    context.config.windows.push_back(second);
    auto authority = std::make_shared<framework::CommandAuthority>(*context.authority);
    for (auto& [command, grants] : authority->allowed) {
      if (command.starts_with("plugin:http|")) {
        for (auto& grant : grants)
          grant.window_patterns.push_back("second");
      }
    }
    context.authority = std::move(authority);
  };
  HostApp host(options);
  Page main(host, "main");
  Page second(host, "second");

  const std::string main_rid = main.fetch(config("GET", main_server.url("/stream")));
  main.send(main_rid);
  ASSERT_EQ(main.read(main_rid).bytes, "first");
  const std::string streaming = second.fetch(config("GET", second_server.url("/stream")));
  second.send(streaming);
  ASSERT_EQ(second.read(streaming).bytes, "first");
  const std::string unsent = second.fetch(config("GET", "data:,kept"));

  host.backend().replace_page("main");
  // The old page's request is gone, down to its connection.
  testing::wait_until([&] { return main_gone.load(); }, "the old page's connection to close",
                      std::chrono::seconds(10));
  EXPECT_EQ(main.call("fetch_read_body", rid_args(main_rid)).json,
            quote("unknown request id " + main_rid));

  // The other window's requests go on: the one mid-body gets the rest, the
  // one not yet sent can still be sent.
  finish = true;
  EXPECT_EQ(second.read_all(streaming).first, "later");
  second.send(unsent);
  EXPECT_EQ(second.read_all(unsent).first, "kept");
}

}  // namespace
}  // namespace vendelorbix
