#pragma once

#include <string>

#include "support/result.h"

namespace vendelorbix::shell {

/// What a command body answers: the serialised JSON result ("null" for no
/// result), or its failure code.
using CommandResult = support::Result<std::string>;

inline constexpr const char* kJsonNull = "null";

}  // namespace vendelorbix::shell
