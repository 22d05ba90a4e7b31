#pragma once

#include <string_view>

namespace vendelorbix::support {

/// Compares two texts in time that does not depend on where they differ
/// (only on their lengths), for secrets and tokens. Any thread.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace vendelorbix::support
