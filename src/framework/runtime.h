#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/blocking_pool.h"
#include "support/result.h"

namespace vendelorbix::framework {

template <class T>
using Task = asio::awaitable<T>;

/// The text of a blocking task that ended with an exception.
inline constexpr const char* kTaskEndedAbnormally = "task ended abnormally";

/// The asynchronous runtime: a small, fixed set of workers ("vx-worker-N")
/// that run command coroutines, and a pool for blocking work ("vx-blocking")
/// that grows on demand up to its bound and lets idle threads go. Commands
/// suspend on blocking work instead of holding a worker. All methods are safe
/// on any thread, except that shutdown() must not run on a runtime thread.
class Runtime {
 public:
  struct Options {
    std::size_t workers = 4;
    /// The most blocking jobs that run at once; further ones queue.
    std::size_t blocking_threads = 64;
    /// How long an idle blocking thread waits for work before it ends.
    std::chrono::nanoseconds blocking_keep_alive = std::chrono::seconds(10);
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Work posted here runs on the workers; an exception escaping it is
  /// reported on standard error and the worker goes on.
  asio::any_io_executor executor() { return workers_.get_executor(); }

  /// Requested once, when shutdown() begins. Blocking work that may wait
  /// without bound of its own (for a peer, a person, a deadline minutes
  /// away) observes it and returns early, so that shutting down only waits
  /// for bounded work.
  std::stop_token stop_token() const { return stop_.get_token(); }

  /// Starts a coroutine on the workers. An exception escaping it is dropped
  /// after the coroutine's own objects (and so any unanswered responder)
  /// are destroyed.
  void spawn(std::function<Task<void>()> make);

  /// Runs `fn` on the blocking pool and resumes the caller when it is done.
  /// An exception escaping `fn` answers the error kTaskEndedAbnormally.
  /// g++ 12 copies a closure that is a temporary of a co_await expression bit
  /// for bit, so a calling coroutine should hand over a closure that captures
  /// only pointers or plain values, keeping owned state in named locals.
  template <class F>
  Task<support::Result<std::invoke_result_t<F>>> spawn_blocking(F fn) {
    // Not a coroutine itself, for the same reason: the callable moves to the
    // heap here and only a shared pointer crosses into the coroutine below.
    using R = std::invoke_result_t<F>;
    return run_blocking<R>(std::make_shared<BlockingJobOf<R, F>>(std::move(fn)));
  }

  /// Requests the stop, then stops the workers (a running step finishes),
  /// waits for the running blocking jobs and joins every thread. Queued work
  /// never runs; it is destroyed here, suspended coroutines with it.
  /// Idempotent.
  void shutdown();

  /// The blocking pool's threads alive now, busy or idle.
  std::size_t blocking_thread_count() const { return blocking_.thread_count(); }

 private:
  template <class R>
  struct BlockingJob {
    virtual ~BlockingJob() = default;
    virtual R run() = 0;
    std::optional<support::Result<R>> outcome;
  };
  template <class R, class F>
  struct BlockingJobOf final : BlockingJob<R> {
    explicit BlockingJobOf(F f) : fn(std::move(f)) {}
    R run() override { return fn(); }
    F fn;
  };

  template <class R>
  Task<support::Result<R>> run_blocking(std::shared_ptr<BlockingJob<R>> job) {
    // The closures below carry only plain pointers, for the same reason.
    BlockingJob<R>* const running = job.get();
    BlockingPool* const pool = &blocking_;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [pool, running](auto handler) {
          pool->submit([running, handler = std::move(handler)]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                running->run();
                running->outcome.emplace();
              } else {
                running->outcome.emplace(running->run());
              }
            } catch (...) {
              running->outcome.emplace(support::err(kTaskEndedAbnormally));
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable);
    co_return std::move(*job->outcome);
  }

  /// The body of each worker thread.
  void run_worker();

  // The workers' context, with a way to drop what it holds without being
  // destroyed: other threads may still post to it during shutdown.
  class WorkerContext : public asio::io_context {
   public:
    using asio::io_context::io_context;
    /// Destroys the queued handlers, among them coroutines that will never
    /// resume again and would otherwise keep the application alive.
    void discard_queued() { shutdown(); }
  };

  std::stop_source stop_;
  WorkerContext workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<std::thread> worker_threads_;
  // After the workers: queued blocking jobs hold the completions of worker
  // coroutines, which must go before the context they would run on.
  BlockingPool blocking_;
  std::mutex shutdown_mutex_;
};

}  // namespace vendelorbix::framework
