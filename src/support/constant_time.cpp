/*
 * Compares byte by byte, OR-ing every XOR difference into one byte, so the loop never exits early.
 */
#include "support/constant_time.h"

namespace vendelorbix::support {

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace vendelorbix::support
