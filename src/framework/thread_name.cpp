#include "framework/thread_name.h"

#include <pthread.h>

#include <string>

namespace vendelorbix::framework {

void name_thread(std::thread& thread, std::string_view name) {
  // Linux refuses names of 16 bytes or more (with the terminator) outright.
  constexpr std::size_t kMaxNameBytes = 15;
  const std::string kept(name.substr(0, kMaxNameBytes));
  (void)pthread_setname_np(thread.native_handle(), kept.c_str());
}

}  // namespace vendelorbix::framework
