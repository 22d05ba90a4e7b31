#include "framework/runtime.h"

#include <asio/detached.hpp>

namespace vendelorbix::framework {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers), blocking_(blocking_threads) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(std::function<Task<void>()> make) {
  asio::co_spawn(
      workers_,
      [make = std::move(make)]() -> Task<void> {
        try {
          co_await make();
        } catch (...) {
          // Exceptions never cross the bridge; the command's responder has
          // already been dropped and answered for it.
        }
      },
      asio::detached);
}

void Runtime::shutdown() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace vendelorbix::framework
