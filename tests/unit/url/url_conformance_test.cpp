// Runs the public URL conformance data from the shared folder against the parser, the host
// parser (via "https://<input>/x") and the form-urlencoded reader. Each failing case is listed
// with its input, base, expected and actual values.

#include <simdjson.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/url/encoding.h"
#include "support/url/url.h"

namespace vendelorbix::support::url {
namespace {

const std::string kDataDir = VX_SHARED_DIR "/testdata/url/";

// Reads one conformance data file; a missing or unreadable file fails the test with its path
// instead of simdjson's bare "Error reading the file".
simdjson::padded_string read_data(const std::string& name) {
  const std::string path = kDataDir + name;
  simdjson::padded_string raw;
  if (const auto error = simdjson::padded_string::load(path).get(raw); error != simdjson::SUCCESS) {
    throw std::runtime_error("cannot read the conformance data file " + path + ": " +
                             simdjson::error_message(error));
  }
  return raw;
}

// Control characters and non-ASCII bytes are escaped so that failure reports stay readable.
std::string show(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      out += escaped;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string show_or_null(const std::optional<std::string>& s) {
  return s ? show(*s) : "null";
}

std::string text(simdjson::dom::element e) {
  return std::string(std::string_view(e));
}

struct Tally {
  int passed = 0;
  int known = 0;
  std::vector<std::string> failures;

  void report(const char* file) {
    const int total = passed + known + static_cast<int>(failures.size());
    std::printf("[ summary ] %s: %d/%d passed, %d known differences, %zu failed\n", file, passed,
                total, known, failures.size());
    ::testing::Test::RecordProperty(std::string(file) + " passed", passed);
    ::testing::Test::RecordProperty(std::string(file) + " total", total);
    std::ostringstream all;
    for (const std::string& f : failures) {
      all << f << "\n";
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failing cases in " << file << ":\n"
                                  << all.str();
  }
};

std::optional<std::string> string_or_null(simdjson::dom::element e) {
  if (e.is_null()) {
    return std::nullopt;
  }
  return text(e);
}

std::map<std::string, std::string> components(const Url& url) {
  return {
      {"href", url.href()},         {"origin", url.origin()},     {"protocol", url.protocol()},
      {"username", url.username()}, {"password", url.password()}, {"host", url.host_with_port()},
      {"hostname", url.hostname()}, {"port", url.port_string()},  {"pathname", url.pathname()},
      {"search", url.search()},     {"hash", url.hash()},
  };
}

// "relativeTo" only marks failures that would parse against some base (e.g. "a"), and
// "searchParams" checks a query serializer this code does not have; both keys are not used.
TEST(UrlConformance, UrlTestData) {
  simdjson::dom::parser json;
  const simdjson::dom::array cases = json.parse(read_data("urltestdata.json")).get_array();
  Tally tally;
  for (simdjson::dom::element item : cases) {
    if (item.is_string()) {
      continue;  // section comment
    }
    const std::string input = text(item["input"]);
    const std::optional<std::string> base_text = string_or_null(item["base"]);
    bool failure_expected = false;
    if (item["failure"].get(failure_expected) != simdjson::SUCCESS) {
      failure_expected = false;  // absent means success is expected
    }

    std::optional<Url> base;
    if (base_text) {
      base = parse(*base_text);
    }
    std::optional<Url> got;
    if (!base_text || base) {
      got = parse(input, base ? &*base : nullptr);
    }
    std::ostringstream problem;
    if (base_text && !base) {
      problem << "base does not parse";
    } else if (failure_expected) {
      if (got) {
        problem << "expected failure, got href " << show(got->href());
      }
    } else if (!got) {
      problem << "expected href " << show(text(item["href"])) << ", got failure";
    } else {
      const auto actual = components(*got);
      for (const auto& [key, value] : actual) {
        std::string_view expected;
        if (item[key].get(expected) != simdjson::SUCCESS) {
          continue;  // origin is absent for some cases
        }
        if (value != expected) {
          problem << key << ": expected " << show(expected) << ", got " << show(value) << "; ";
        }
      }
      // Serialising must be stable: the href parses again to the same href.
      const std::optional<Url> again = parse(got->href());
      if (!again || again->href() != got->href()) {
        problem << "href does not parse back to itself: "
                << (again ? show(again->href()) : "failure");
      }
    }
    if (problem.str().empty()) {
      ++tally.passed;
    } else {
      tally.failures.push_back("input " + show(input) + " base " + show_or_null(base_text) + ": " +
                               problem.str());
    }
  }
  tally.report("urltestdata.json");
}

// Cases where ICU 72 (Unicode 15.0 IDNA tables) cannot give the expected result, which comes
// from the Unicode 16 tables. Keyed by input.
const std::map<std::string, std::string>& toascii_known_differences() {
  static const std::map<std::string, std::string> known = {
      {"look\u180Eout.net", "U+180E is ignored since Unicode 16, disallowed in ICU 72"},
      {"look\u206Bout.net", "U+206B is ignored since Unicode 16, disallowed in ICU 72"},
      {"\u04C0.com", "U+04C0 maps to U+04CF since Unicode 16, disallowed in ICU 72"},
      {"\u2183.com", "U+2183 maps to U+2184 since Unicode 16, disallowed in ICU 72"},
      {"\U0002F868.com", "U+2F868 maps to U+36FC since Unicode 16, disallowed in ICU 72"},
      {"\u1E9E.com", "U+1E9E maps to U+00DF since Unicode 15.1, to \"ss\" in ICU 72"},
      {"\u1E9E.foo.com", "U+1E9E maps to U+00DF since Unicode 15.1, to \"ss\" in ICU 72"},
  };
  return known;
}

TEST(UrlConformance, ToAscii) {
  simdjson::dom::parser json;
  const simdjson::dom::array cases = json.parse(read_data("toascii.json")).get_array();
  Tally tally;
  for (simdjson::dom::element item : cases) {
    if (item.is_string()) {
      continue;
    }
    const std::string input = text(item["input"]);
    const std::optional<std::string> expected = string_or_null(item["output"]);
    const std::optional<Url> got = parse("https://" + input + "/x");

    std::ostringstream problem;
    if (!expected) {
      if (got) {
        problem << "expected failure, got host " << show(got->host());
      }
    } else if (!got) {
      problem << "expected host " << show(*expected) << ", got failure";
    } else if (got->host() != *expected || got->hostname() != *expected ||
               got->pathname() != "/x" || got->href() != "https://" + *expected + "/x") {
      problem << "expected host " << show(*expected) << ", got href " << show(got->href());
    }
    if (problem.str().empty()) {
      ++tally.passed;
    } else if (auto known = toascii_known_differences().find(input);
               known != toascii_known_differences().end()) {
      std::printf("[ known   ] toascii.json input %s: %s\n", show(input).c_str(),
                  known->second.c_str());
      ++tally.known;
    } else {
      tally.failures.push_back("input " + show(input) + ": " + problem.str());
    }
  }
  tally.report("toascii.json");
}

// The JSON text with each escaped lone surrogate turned into an escaped U+FFFD, as the conversion
// of a JavaScript string to the URL parser's input does; simdjson refuses lone surrogates.
std::string with_lone_surrogates_replaced(std::string_view json) {
  auto escaped_unit = [&](std::size_t at) -> int {
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') {
      return -1;
    }
    int value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const char c = json[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  };
  auto is_high = [](int unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  auto is_low = [](int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] != '\\') {
      out.push_back(json[i++]);
      continue;
    }
    const int unit = escaped_unit(i);
    if (unit < 0) {
      out.append(json.substr(i, 2));  // any other escape, "\\" included
      i += 2;
      continue;
    }
    if (is_high(unit) && is_low(escaped_unit(i + 6))) {
      out.append(json.substr(i, 12));
      i += 12;
      continue;
    }
    out.append(is_high(unit) || is_low(unit) ? "\\ufffd" : json.substr(i, 6));
    i += 6;
  }
  return out;
}

// The IdnaTestV2 cases whose status codes include V4: a Punycode label that decodes to a label
// beginning with "xn--". The URL Standard sets CheckHyphens to false, which still refuses those.
// Every such case is one ICU 72 decides like Unicode 16, so none is a known difference.
TEST(UrlConformance, IdnaV4) {
  const simdjson::padded_string raw = read_data("IdnaTestV2.json");
  simdjson::dom::parser json;
  const simdjson::dom::array cases =
      json.parse(simdjson::padded_string(with_lone_surrogates_replaced(raw))).get_array();
  Tally tally;
  for (simdjson::dom::element item : cases) {
    if (item.is_string()) {
      continue;
    }
    std::string_view comment;
    if (item["comment"].get(comment) != simdjson::SUCCESS) {
      continue;
    }
    bool v4 = false;
    for (std::size_t start = 0; start < comment.size();) {
      const std::size_t end = std::min(comment.find("; ", start), comment.size());
      v4 = v4 || comment.substr(start, end - start) == "V4";
      start = end + 2;
    }
    if (!v4) {
      continue;
    }
    const std::string input = text(item["input"]);
    const std::optional<std::string> expected = string_or_null(item["output"]);
    const std::optional<Url> got = parse("https://" + input + "/x");
    std::ostringstream problem;
    if (!expected) {
      if (got) {
        problem << "expected failure, got host " << show(got->host());
      }
    } else if (!got || got->host() != *expected) {
      problem << "expected host " << show(*expected) << ", got "
              << (got ? show(got->host()) : "failure");
    }
    if (problem.str().empty()) {
      ++tally.passed;
    } else {
      tally.failures.push_back("input " + show(input) + ": " + problem.str());
    }
  }
  EXPECT_GT(tally.passed + static_cast<int>(tally.failures.size()), 0) << "no V4 case was found";
  tally.report("IdnaTestV2.json (V4)");
}

TEST(UrlConformance, FormUrlencoded) {
  simdjson::dom::parser json;
  const simdjson::dom::array cases = json.parse(read_data("urlencoded.json")).get_array();
  Tally tally;
  for (simdjson::dom::element item : cases) {
    const std::string input = text(item["input"]);
    std::vector<std::pair<std::string, std::string>> expected;
    for (simdjson::dom::array pair : item["output"].get_array()) {
      expected.emplace_back(std::string_view(pair.at(0)), std::string_view(pair.at(1)));
    }
    const auto got = parse_form_urlencoded(input);
    if (got == expected) {
      ++tally.passed;
      continue;
    }
    auto list = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
      std::string out = "[";
      for (const auto& [name, value] : pairs) {
        out += "(" + show(name) + ", " + show(value) + ")";
      }
      return out + "]";
    };
    tally.failures.push_back("input " + show(input) + ": expected " + list(expected) + ", got " +
                             list(got));
  }
  tally.report("urlencoded.json");
}

}  // namespace
}  // namespace vendelorbix::support::url
