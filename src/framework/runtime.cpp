#include "framework/runtime.h"

#include <asio/detached.hpp>
#include <asio/version.hpp>

#include <string>

#include "framework/callback_guard.h"
#include "framework/thread_name.h"

// spawn() sets asio's has-context-switched mark through
// asio::detail::awaitable_thread_has_context_switched, an internal of asio
// 1.22.1 (Debian 12) that no public interface offers. Another version may
// rename it, drop it or give the mark another meaning, any of which would
// compile and quietly misbehave: re-check that use before moving this pin.
static_assert(ASIO_VERSION == 102201, "re-check Runtime::spawn's use of asio internals");

namespace vendelorbix::framework {

Runtime::Runtime(Options options)
    : workers_(static_cast<int>(options.workers)),
      keep_running_(asio::make_work_guard(workers_)),
      blocking_(options.blocking_threads, options.blocking_keep_alive, "vx-blocking") {
  // The workers run coroutines that never block, so a few suffice and they
  // stay for the whole run.
  for (std::size_t i = 0; i < options.workers; ++i) {
    worker_threads_.emplace_back([this] { run_worker(); });
    name_thread(worker_threads_.back(), "vx-worker-" + std::to_string(i + 1));
  }
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::run_worker() {
  // A handler that throws leaves run() with its exception, which would end
  // the process from this thread. Work posted to the workers (a facility's
  // answers, anything posted to executor()) is not all ours, so the worker
  // reports it and goes back to the queue: asio lets run() be called again
  // after a throw. A normal return means the workers are done.
  for (bool stopped = false; !stopped;) {
    guard_callback("runtime worker", [&] {
      workers_.run();
      stopped = true;
    });
  }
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
        // co_spawn posts its completion when the coroutine ends on the thread
        // it started on, which wakes an idle worker for a handler that does
        // nothing; with this mark it runs here instead. Every command pays
        // that wake-up otherwise, and on a loaded machine it competes for a
        // CPU with the work that answers the page.
        (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
      },
      asio::detached);
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  // First, so that long waits on the blocking pool are already ending while
  // the workers stop.
  stop_.request_stop();
  keep_running_.reset();
  workers_.stop();
  for (std::thread& t : worker_threads_) {
    if (t.joinable())
      t.join();
  }
  blocking_.shutdown();
  workers_.discard_queued();
}

}  // namespace vendelorbix::framework
