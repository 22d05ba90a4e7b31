#include <gtest/gtest.h>

#include <string>

#include "framework/invoke.h"

namespace vendelorbix::framework {
namespace {

using Kind = PageCommandName::Kind;

// The bridge sends the name as JSON.stringify writes it: NUL and other
// control characters escaped, a lone surrogate as its \u escape.
TEST(PageCommandName, EveryCharacterIsKeptAndALoneSurrogateGetsTheGatesRefusal) {
  const struct {
    std::string literal;
    Kind kind;
    std::string text_or_refusal;
  } cases[] = {
      {R"("present_capture_window")", Kind::kText, "present_capture_window"},
      {R"("present_capture_window\u0000evil")", Kind::kText,
       std::string("present_capture_window\0evil", 27)},
      {R"("")", Kind::kText, ""},
      {R"("a\ud83d\ude00b")", Kind::kText,
       "a\xF0\x9F\x98\x80"
       "b"},
      {"\"caf\xC3\xA9\"", Kind::kText, "caf\xC3\xA9"},
      // The refusal is the answer's JSON: the name goes back as it came.
      {R"("present_capture_window\ud800x")", Kind::kNoText,
       R"("Command present_capture_window\ud800x not allowed by ACL")"},
      {R"("\udc00")", Kind::kNoText, R"("Command \udc00 not allowed by ACL")"},
      {R"("\ud800")", Kind::kNoText, R"("Command \ud800 not allowed by ACL")"},
      // The edges of the two halves, alone and as the last pair there is.
      {R"("\udbff")", Kind::kNoText, R"("Command \udbff not allowed by ACL")"},
      {R"("\udfff")", Kind::kNoText, R"("Command \udfff not allowed by ACL")"},
      {R"("\udfff\udbff")", Kind::kNoText, R"("Command \udfff\udbff not allowed by ACL")"},
      {R"("\udbff\udfff")", Kind::kText, "\xF4\x8F\xBF\xBF"},
      {R"("\udc00\ud800")", Kind::kNoText, R"("Command \udc00\ud800 not allowed by ACL")"},
      {R"("\ud800\ud800\udc00")", Kind::kNoText,
       R"("Command \ud800\ud800\udc00 not allowed by ACL")"},
      {R"("a\"b\u0000\ud800")", Kind::kNoText, R"("Command a\"b\u0000\ud800 not allowed by ACL")"},
      // Not one well-formed literal.
      {"present_capture_window", Kind::kMalformed, ""},
      {R"("a")", Kind::kText, "a"},
      {R"("a"x)", Kind::kMalformed, ""},
      {R"("a" )", Kind::kText, "a"},  // white space may follow any JSON value
      {R"("a","b")", Kind::kMalformed, ""},
      {R"("a)", Kind::kMalformed, ""},
      {R"("\x")", Kind::kMalformed, ""},
      {R"("\ud800\x")", Kind::kMalformed, ""},
      {R"("\ud800)", Kind::kMalformed, ""},
      {"\"\xED\xA0\x80\"", Kind::kMalformed, ""},  // a surrogate written in UTF-8
      {"\"\\ud800\n\"", Kind::kMalformed, ""},     // a raw control character
      {"", Kind::kMalformed, ""},
  };
  for (const auto& c : cases) {
    const PageCommandName name = read_command_name(c.literal);
    EXPECT_EQ(name.kind, c.kind) << c.literal;
    EXPECT_EQ(c.kind == Kind::kText ? name.text : name.refusal, c.text_or_refusal) << c.literal;
  }
}

}  // namespace
}  // namespace vendelorbix::framework
