/*
 * Parses semantic version text and writes a content security policy as text. SemVer::parse strips
 * the build part after the first '+', then the pre-release part after the first '-' of what is
 * left, and finally needs exactly three dot-separated numbers. For example, "1.2.3-rc.1+b5" gives
 * build "b5", pre "rc.1" and the numbers 1, 2 and 3.
 */
#include "framework/config.h"

#include <charconv>

namespace vendelorbix::framework {
namespace {

// A single "0" passes, but "01" or an empty part is refused.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0'))
    return false;
  // from_chars refuses a value above the uint64 range, and the end check refuses trailing text, so
  // "3.4" as the last part fails.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    // "1.2.3+" has an empty build part and is refused, as "1.2.3-" is below.
    if (v.build.empty())
      return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty())
      return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  if (d1 == std::string_view::npos)
    return std::nullopt;
  const auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos)
    return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::string csp_to_text(const Csp& csp) {
  std::string out;
  // The map iterates by name, so {"img-src": "data:", "default-src": "'self'"} is written as
  // "default-src 'self'; img-src data:". An empty map gives "".
  for (const auto& [name, sources] : csp) {
    if (!out.empty())
      out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

}  // namespace vendelorbix::framework
