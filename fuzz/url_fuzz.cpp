// Parses arbitrary bytes as a URL, optionally against a base taken from the same input, and
// checks that what the parser produces is stable: its href parses back to the same href.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/url/encoding.h"
#include "support/url/url.h"

namespace {

namespace url = vendelorbix::support::url;

void check(bool ok, const char* what, std::string_view detail) {
  if (!ok) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
  }
}

void check_round_trip(const url::Url& u, const url::Url* base) {
  const std::string href = u.href();
  const std::optional<url::Url> again = url::parse(href);
  check(again.has_value(), "href does not parse", href);
  check(again->href() == href, "href changes when parsed again", href);
  // An absolute URL ignores any base.
  if (base != nullptr) {
    const std::optional<url::Url> with_base = url::parse(href, base);
    check(with_base && with_base->href() == href, "href changes against a base", href);
  }
  const std::string without_fragment = u.serialize(true);
  const std::optional<url::Url> cut = url::parse(without_fragment);
  check(cut && cut->href() == without_fragment, "fragment-less form is unstable", href);
  // The getters must be consistent with the parsed components.
  check(again->origin() == u.origin(), "origin changes when parsed again", href);
  check(u.host_with_port().rfind(u.hostname(), 0) == 0, "host does not start with hostname", href);
  check(u.pathname() == u.path(), "pathname differs from path", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The first byte picks the mode: odd bytes split the rest into base and input at a position
  // the byte also chooses.
  std::optional<url::Url> base;
  std::string_view input = bytes;
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 1) != 0) {
    const std::string_view rest = bytes.substr(1);
    const std::size_t cut = (static_cast<unsigned char>(bytes[0]) >> 1) % (rest.size() + 1);
    base = url::parse(rest.substr(0, cut));
    input = rest.substr(cut);
  }

  if (const std::optional<url::Url> parsed = url::parse(input, base ? &*base : nullptr)) {
    check_round_trip(*parsed, base ? &*base : nullptr);
  }

  const std::string lossy = vendelorbix::support::utf8_lossy(bytes);
  check(vendelorbix::support::utf8_lossy(lossy) == lossy, "utf8_lossy output is not valid UTF-8",
        bytes);
  for (const auto& [name, value] : url::parse_form_urlencoded(bytes)) {
    check(vendelorbix::support::utf8_lossy(name) == name &&
              vendelorbix::support::utf8_lossy(value) == value,
          "form pair is not valid UTF-8", bytes);
  }
  return 0;
}
