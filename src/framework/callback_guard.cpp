#include "framework/callback_guard.h"

#include <cstdio>

namespace vendelorbix::framework {

void report_escaped_exception(std::string_view boundary, const char* what) noexcept {
  // One call, so the line is not interleaved with another thread's, and
  // nothing allocated: the exception may well be std::bad_alloc.
  std::fprintf(stderr, "%.*s ended with an exception: %s\n", static_cast<int>(boundary.size()),
               boundary.data(), what ? what : "(of a type without a description)");
  std::fflush(stderr);
}

}  // namespace vendelorbix::framework
