#pragma once

#include <string_view>

#include "framework/authority.h"
#include "support/result.h"

namespace vendelorbix::framework {

/// The URL opener's check: some allow entry must match the whole URL text as
/// given ('*' = any run of characters, '/' included; case counts) and no deny
/// entry may. Refusal: "Not allowed to open url <url>". Any thread.
support::Result<void> opener_allows(const ScopeEntries& entries, std::string_view url);

}  // namespace vendelorbix::framework
