#pragma once

#include <string_view>

namespace vendelorbix::support {

/// The name of the I/O error kind for an operating-system error number, as
/// the export commands report it ("NotFound", "PermissionDenied", ...).
/// Unknown numbers are "Uncategorized".
std::string_view io_error_kind(int error_number);

/// The kind of a write that the system accepted with zero bytes.
inline constexpr std::string_view kWriteZero = "WriteZero";

}  // namespace vendelorbix::support
