#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vendelorbix::support::url {

// Parses the text between the authority's "@" and its port into the serialized host: a domain
// in lower-case ASCII (after IDNA), a dotted IPv4 address, a bracketed IPv6 address, or for
// non-special schemes an opaque host escaped with the C0 control set. The input is UTF-8.
// nullopt means the host is not acceptable, which fails the whole URL.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII with UTS #46 processing, non-transitional, without the DNS length and hyphen
// checks, and refusing the code points a domain may not contain.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace vendelorbix::support::url
