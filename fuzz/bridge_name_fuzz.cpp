// Reads arbitrary bytes as the JSON string literal of a command name, the
// way the bridge does, and checks what it answers: a name reads back the same
// when written as JSON again, and a refusal holds the literal's body whole
// between the gate's words.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/invoke.h"
#include "support/json/json_string.h"
#include "support/json/json_writer.h"

namespace {

namespace framework = vendelorbix::framework;
using Kind = framework::PageCommandName::Kind;

void check(bool ok, const char* what, std::string_view detail) {
  if (!ok) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view literal(reinterpret_cast<const char*>(data), size);
  const framework::PageCommandName name = framework::read_command_name(literal);
  if (name.kind == Kind::kText) {
    const framework::PageCommandName again =
        framework::read_command_name(vendelorbix::support::json::quote(name.text));
    check(again.kind == Kind::kText && again.text == name.text, "a name does not read back",
          literal);
  } else if (name.kind == Kind::kNoText) {
    constexpr std::string_view kBefore = "\"Command ";
    constexpr std::string_view kAfter = " not allowed by ACL\"";
    const std::string_view refusal = name.refusal;
    check(refusal.starts_with(kBefore) && refusal.ends_with(kAfter) &&
              refusal.substr(kBefore.size(), refusal.size() - kBefore.size() - kAfter.size()) ==
                  literal.substr(1, literal.size() - 2),
          "the refusal does not hold the name as sent", literal);
    check(!vendelorbix::support::json::lone_surrogates(literal).empty(),
          "a name without a lone surrogate was refused as one", literal);
  }
  return 0;
}
