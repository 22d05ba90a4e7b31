#include <cstdlib>

#include "framework/backend.h"
#include "framework/headless/headless_backend.h"

namespace vendelorbix::framework {

// Programs linked with the headless backend get folders under a temporary
// root (tests pass their own backend instead).
std::unique_ptr<Backend> make_default_backend() {
  const char* tmp = std::getenv("TMPDIR");
  return std::make_unique<headless::HeadlessBackend>(std::string(tmp ? tmp : "/tmp") +
                                                     "/vx-headless");
}

}  // namespace vendelorbix::framework
