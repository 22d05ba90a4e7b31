#pragma once

#include <string>
#include <string_view>

namespace vendelorbix::support {

/// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

/// The bytes with every maximal invalid UTF-8 subpart replaced by U+FFFD
/// (the WHATWG "UTF-8 decode" replacement rule).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vendelorbix::support
