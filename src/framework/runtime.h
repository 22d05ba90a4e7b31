#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "support/result.h"

namespace vendelorbix::framework {

template <class T>
using Task = asio::awaitable<T>;

/// The text of a blocking task that ended with an exception.
inline constexpr const char* kTaskEndedAbnormally = "task ended abnormally";

/// The asynchronous runtime: a small worker pool that runs command coroutines
/// and a larger pool for blocking work. Commands suspend on blocking work
/// instead of holding a worker. All methods are safe on any thread.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = 4, std::size_t blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return workers_.get_executor(); }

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

  /// Stops both pools and joins their threads.
  void shutdown();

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
    asio::thread_pool* const pool = &blocking_;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [pool, running](auto handler) {
          asio::post(*pool, [running, handler = std::move(handler)]() mutable {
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

  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace vendelorbix::framework
