// Every reader of a byte array that a command receives, fed one table of
// values: account exports' `bytes` (the plain pass, the general reader, the
// simdjson-indexed reader, the lifted arguments and the raw bytes, each alone
// and through the real command) and the HTTP facility's request body (as JSON
// and as raw bytes).

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account_export/account_export_bytes.h"
#include "framework/command_args.h"
#include "support/json/json_writer.h"
#include "testing/host_fixture.h"
#include "testing/local_server.h"

namespace vendelorbix {
namespace {

using account_export::kMaxAccountExportBytes;
using Bytes = std::vector<std::uint8_t>;

// What a reader should make of a value: its bytes, or the refusal's reason
// (without the "invalid args" prefix).
struct Expect {
  std::optional<Bytes> bytes;
  std::string refusal;
};

Expect accepts(Bytes bytes) {
  return {std::move(bytes), {}};
}
Expect refuses(std::string reason) {
  return {std::nullopt, std::move(reason)};
}

// Whether the plain pass (digits, commas and blanks) takes the array itself
// or leaves it to the general reader. Either way the verdict is the same;
// this column only keeps the common form on the fast way.
enum class Plain { kTaken, kLeft };

struct Case {
  std::string what;
  std::string json;  // the value, as JSON text
  // The same value as the page's bridge carries it raw (an array of integers
  // 0-255 in the page), or nothing where it only ever goes as JSON.
  // JSON.stringify never writes "1.0", "1e2" or "-0", so those rows have no
  // raw form: in the page they are the integers 1, 100 and 0, which go raw
  // as those bytes like any other.
  std::optional<Bytes> raw;
  // The account-export contract, the same for all of its readers.
  Expect exports;
  // The HTTP facility's body has rules of its own: no count limit, any
  // element that is not an integer 0-255 gets one refusal, a null means no
  // body, and every other value is the wrong type.
  Expect http;
  Plain plain;
};

const std::string kStructure =
    "The JSON document has an improper structure: missing or superfluous commas, braces, missing "
    "keys, etc.";
const std::string kInvalid = "account_export_invalid";
const std::string kNotByte = "invalid value in data: expected a byte (0-255)";

std::string wrong_element(const std::string& what) {
  return "invalid type: " + what + ", expected account_export_invalid";
}
std::string wrong_value(const std::string& what) {
  return "invalid type: " + what + ", expected a bounded account export byte array";
}
std::string wrong_body(const std::string& what) {
  return "invalid type: " + what + ", expected a sequence of bytes";
}

std::vector<Case> small_cases() {
  return {
      {"empty", "[]", Bytes{}, accepts({}), accepts({}), Plain::kTaken},
      {"empty with a blank", "[ ]", Bytes{}, accepts({}), accepts({}), Plain::kTaken},
      {"0, 1 and 255", "[0,1,255]", Bytes{0, 1, 255}, accepts({0, 1, 255}), accepts({0, 1, 255}),
       Plain::kTaken},
      {"one, two and three digits", "[9,99,199,255,0]", Bytes{9, 99, 199, 255, 0},
       accepts({9, 99, 199, 255, 0}), accepts({9, 99, 199, 255, 0}), Plain::kTaken},
      {"blanks everywhere", " [ 7 ,\n8\t] ", Bytes{7, 8}, accepts({7, 8}), accepts({7, 8}),
       Plain::kTaken},
      {"-0 is zero", "[-0]", std::nullopt, accepts({0}), refuses(kNotByte), Plain::kLeft},
      {"-0 after bytes", "[1,2,-0]", std::nullopt, accepts({1, 2, 0}), refuses(kNotByte),
       Plain::kLeft},
      {"256", "[256]", std::nullopt, refuses(kInvalid), refuses(kNotByte), Plain::kLeft},
      {"256 after 255", "[255,256]", std::nullopt, refuses(kInvalid), refuses(kNotByte),
       Plain::kLeft},
      {"four digits", "[2555]", std::nullopt, refuses(kInvalid), refuses(kNotByte), Plain::kLeft},
      {"1000", "[1000]", std::nullopt, refuses(kInvalid), refuses(kNotByte), Plain::kLeft},
      {"-1", "[-1]", std::nullopt, refuses(kInvalid), refuses(kNotByte), Plain::kLeft},
      {"negative after bytes", "[1,2,-3]", std::nullopt, refuses(kInvalid), refuses(kNotByte),
       Plain::kLeft},
      {"past 64 bits", "[99999999999999999999999]", std::nullopt, refuses(kInvalid),
       refuses(kNotByte), Plain::kLeft},
      {"1.0", "[1.0]", std::nullopt, refuses(wrong_element("floating point `1.0`")),
       refuses(kNotByte), Plain::kLeft},
      {"1.5", "[1.5]", std::nullopt, refuses(wrong_element("floating point `1.5`")),
       refuses(kNotByte), Plain::kLeft},
      {"1e2", "[1e2]", std::nullopt, refuses(wrong_element("floating point `100.0`")),
       refuses(kNotByte), Plain::kLeft},
      {"a string element", "[\"1\"]", std::nullopt, refuses(kInvalid), refuses(kNotByte),
       Plain::kLeft},
      {"null element", "[null]", std::nullopt, refuses(wrong_element("null")), refuses(kNotByte),
       Plain::kLeft},
      {"boolean element", "[true]", std::nullopt, refuses(wrong_element("boolean `true`")),
       refuses(kNotByte), Plain::kLeft},
      {"nested array", "[[1]]", std::nullopt, refuses(wrong_element("sequence")), refuses(kNotByte),
       Plain::kLeft},
      {"nested object", "[{}]", std::nullopt, refuses(wrong_element("map")), refuses(kNotByte),
       Plain::kLeft},
      {"the first bad element decides", "[1, \"x\", 1.5]", std::nullopt, refuses(kInvalid),
       refuses(kNotByte), Plain::kLeft},
      {"a fraction before a big number", "[1.5, 300]", std::nullopt,
       refuses(wrong_element("floating point `1.5`")), refuses(kNotByte), Plain::kLeft},
      {"leading zero", "[01]", std::nullopt, refuses("invalid value"), refuses(kNotByte),
       Plain::kLeft},
      {"exponent without digits", "[12e]", std::nullopt, refuses("invalid value"),
       refuses(kNotByte), Plain::kLeft},
      {"trailing comma", "[1,]", std::nullopt, refuses(kStructure), refuses(kNotByte),
       Plain::kLeft},
      {"missing comma", "[1 2]", std::nullopt, refuses(kStructure), refuses(kNotByte),
       Plain::kLeft},
      {"truncated", "[1,2", std::nullopt, refuses(kStructure), refuses(kNotByte), Plain::kLeft},
      {"a string", "\"AAEC\"", std::nullopt, refuses(kInvalid),
       refuses(wrong_body("string \"AAEC\"")), Plain::kLeft},
      {"null", "null", std::nullopt, refuses(wrong_value("null")), accepts({}), Plain::kLeft},
      {"a boolean", "true", std::nullopt, refuses(wrong_value("boolean `true`")),
       refuses(wrong_body("boolean `true`")), Plain::kLeft},
      {"a number", "5", std::nullopt, refuses(wrong_value("integer `5`")),
       refuses(wrong_body("integer `5`")), Plain::kLeft},
      {"an object", "{\"0\":1}", std::nullopt, refuses(wrong_value("map")),
       refuses(wrong_body("map")), Plain::kLeft},
  };
}

// Arrays at and past the account-export limit, as the page writes them.
std::string zeros_then(std::size_t zeros, const std::string& last) {
  std::string json = "[";
  json.reserve(2 * zeros + last.size() + 2);
  for (std::size_t i = 0; i < zeros; ++i)
    json += "0,";
  return json + last + "]";
}

std::vector<Case> limit_cases() {
  std::string at_limit = "[";
  at_limit.reserve(4 * kMaxAccountExportBytes + 2);
  for (std::size_t i = 0; i < kMaxAccountExportBytes; ++i)
    at_limit += i ? ",255" : "255";
  at_limit += "]";
  const Bytes full(kMaxAccountExportBytes, 255);
  const Bytes over(kMaxAccountExportBytes + 1, 0);
  return {
      {"exactly at the limit", std::move(at_limit), full, accepts(full), accepts(full),
       Plain::kTaken},
      // The page's bridge sends this as JSON (it is over the declared limit),
      // but the raw way does not count on that.
      {"one over the limit", zeros_then(kMaxAccountExportBytes, "0"), over, refuses(kInvalid),
       accepts(over), Plain::kLeft},
      // Refused for the count before any element is looked at; the HTTP body
      // has no count rule, so there the bad element decides.
      {"over the limit, the last element no byte", zeros_then(kMaxAccountExportBytes, "\"late\""),
       std::nullopt, refuses(kInvalid), refuses(kNotByte), Plain::kLeft},
  };
}

// ---- The readers ------------------------------------------------------------------

struct Verdict {
  std::optional<Bytes> bytes;
  std::string refusal;
};

Verdict verdict_of(const support::Result<Bytes>& r) {
  if (!r.ok())
    return {std::nullopt, r.error_text()};
  return {*r, {}};
}

// Compares without printing megabytes.
void expect_verdict(const Verdict& got, const Expect& want, const std::string& prefix,
                    const std::string& where) {
  if (want.bytes) {
    ASSERT_TRUE(got.bytes) << where << ": refused with " << got.refusal.substr(0, 300);
    EXPECT_EQ(got.bytes->size(), want.bytes->size()) << where;
    EXPECT_TRUE(*got.bytes == *want.bytes) << where;
  } else {
    EXPECT_FALSE(got.bytes) << where << ": accepted " << (got.bytes ? got.bytes->size() : 0)
                            << " bytes";
    EXPECT_EQ(got.refusal, prefix + want.refusal) << where;
  }
}

constexpr const char* kAppend = "append_account_export_bundle";
const std::string kExportPrefix =
    "invalid args `bytes` for command `append_account_export_bundle`: ";
const std::string kHttpPrefix = "invalid args `clientConfig` for command `plugin:http|fetch`: ";

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\n\r");
  const auto last = s.find_last_not_of(" \t\n\r");
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

std::string append_args(const std::string& bytes_json) {
  return "{\"operationId\":\"x\",\"bytes\":" + bytes_json + "}";
}

// The text readers get what the lift hands them: the array from "[" to "]".
void through_text_readers(const Case& c) {
  const std::string array = trimmed(c.json);
  if (array.empty() || array.front() != '[')
    return;
  const auto plain = account_export::read_plain_byte_array(array);
  EXPECT_EQ(plain.has_value(), c.plain == Plain::kTaken) << c.what << ", plain pass";
  if (plain && c.exports.bytes) {
    EXPECT_TRUE(*plain == *c.exports.bytes) << c.what << ", plain pass";
  }
  expect_verdict(verdict_of(account_export::read_byte_array_elements(array)), c.exports, "",
                 c.what + ", general reader");
  expect_verdict(verdict_of(account_export::decode_byte_array(array)), c.exports, "",
                 c.what + ", plain pass then general reader");
}

// The argument readers as the dispatcher uses them, one CommandArgs each.
void through_argument_readers(const Case& c) {
  const std::string args = append_args(c.json);
  {
    framework::CommandArgs whole(kAppend, args);
    expect_verdict(
        verdict_of(whole.custom<Bytes>("bytes", account_export::read_account_export_bytes)),
        c.exports, kExportPrefix, c.what + ", simdjson index");
  }
  const auto from_json = [](const account_export::LiftedBytesArgs& lifted) {
    return [&lifted](simdjson::ondemand::value v) { return lifted.read(v); };
  };
  {
    const account_export::LiftedBytesArgs lifted(args);
    framework::CommandArgs taken(kAppend, lifted.args_json());
    expect_verdict(
        verdict_of(taken.byte_array<Bytes>("bytes", from_json(lifted),
                                           account_export::accept_raw_account_export_bytes)),
        c.exports, kExportPrefix, c.what + ", lifted arguments");
  }
  if (c.raw) {
    const std::string stand_in = append_args("null");
    const account_export::LiftedBytesArgs lifted(stand_in);
    framework::CommandArgs taken(kAppend, lifted.args_json(), {{"bytes", *c.raw}});
    expect_verdict(
        verdict_of(taken.byte_array<Bytes>("bytes", from_json(lifted),
                                           account_export::accept_raw_account_export_bytes)),
        c.exports, kExportPrefix, c.what + ", raw bytes");
  }
}

// The real command: a refusal of `bytes` comes from the bridge; an accepted
// array reaches the body, which refuses the unknown operation.
void through_export_command(testing::HostApp& host, const Case& c) {
  const auto check = [&](const framework::headless::Answer& answer, const std::string& way) {
    const std::string expected = c.exports.bytes
                                     ? support::json::quote(kInvalid)
                                     : support::json::quote(kExportPrefix + c.exports.refusal);
    EXPECT_EQ(answer.json.substr(0, 500), expected.substr(0, 500)) << c.what << ", " << way;
  };
  check(host.backend().invoke("main", kAppend, append_args(c.json)), "command, JSON");
  if (c.raw) {
    check(
        host.backend().invoke_with_bytes("main", kAppend, append_args("null"), {{"bytes", *c.raw}}),
        "command, raw bytes");
  }
}

std::string fetch_args(const testing::LocalServer& server, const std::string& data_json) {
  return "{\"clientConfig\":{\"method\":\"POST\",\"url\":" +
         support::json::quote(server.url("/body")) + ",\"headers\":[],\"data\":" + data_json + "}}";
}

// The body the server received for the request, or the refusal.
Verdict sent_body(testing::HostApp& host, testing::LocalServer& server,
                  const framework::headless::Answer& fetched) {
  if (!fetched.ok) {
    simdjson::dom::parser parser;
    std::string_view text;
    if (parser.parse(fetched.json).get_string().get(text) != simdjson::SUCCESS)
      return {std::nullopt, fetched.json};
    return {std::nullopt, std::string(text)};
  }
  const std::string rid = "{\"rid\":" + fetched.json + "}";
  const auto before = server.requests().size();
  const auto sent = host.backend().invoke("main", "plugin:http|fetch_send", rid);
  EXPECT_TRUE(sent.ok) << sent.json;
  host.backend().invoke("main", "plugin:http|fetch_cancel", rid);
  const auto requests = server.requests();
  if (requests.size() != before + 1)
    return {std::nullopt, "no request reached the server"};
  const std::string& body = requests.back().body;
  return {Bytes(body.begin(), body.end()), {}};
}

void through_http(testing::HostApp& host, testing::LocalServer& server, const Case& c) {
  expect_verdict(
      sent_body(host, server,
                host.backend().invoke("main", "plugin:http|fetch", fetch_args(server, c.json))),
      c.http, kHttpPrefix, c.what + ", HTTP body, JSON");
  if (c.raw) {
    const auto fetched = host.backend().invoke_with_bytes(
        "main", "plugin:http|fetch", fetch_args(server, "null"), {{"clientConfig.data", *c.raw}});
    expect_verdict(sent_body(host, server, fetched), c.http, kHttpPrefix,
                   c.what + ", HTTP body, raw bytes");
  }
}

testing::HostApp::Options local_server_allowed() {
  testing::HostApp::Options options;
  options.edit_context = [](framework::Context& context) {
    auto authority = std::make_shared<framework::CommandAuthority>(*context.authority);
    for (std::uint64_t scope = 1; scope <= 5; ++scope)
      authority->scopes[scope].allow.push_back("http://127.0.0.1:*/*");
    context.authority = std::move(authority);
  };
  return options;
}

void run_everywhere(const std::vector<Case>& cases) {
  testing::LocalServer server([](int fd, const testing::SeenRequest&) {
    testing::LocalServer::send_all(fd, testing::LocalServer::response(200, "OK", ""));
  });
  testing::HostApp host(local_server_allowed());
  for (const auto& c : cases) {
    through_text_readers(c);
    through_argument_readers(c);
    through_export_command(host, c);
    through_http(host, server, c);
  }
}

TEST(ByteArrays, EveryReaderGivesTheSameVerdict) {
  run_everywhere(small_cases());
}

TEST(ByteArrays, EveryReaderKeepsTheCountLimit) {
  run_everywhere(limit_cases());
}

}  // namespace
}  // namespace vendelorbix
