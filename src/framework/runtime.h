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
  template <class F>
  auto spawn_blocking(F fn) -> Task<support::Result<std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    using Out = support::Result<R>;
    auto outcome = std::make_shared<std::optional<Out>>();
    // Named, not a temporary inside the co_await expression: g++ 12 destroys
    // such a temporary twice, releasing `outcome` before it is read.
    auto initiation = [this, outcome, fn = std::move(fn)](auto handler) mutable {
      asio::post(blocking_, [outcome, fn = std::move(fn), handler = std::move(handler)]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            outcome->emplace();
          } else {
            outcome->emplace(fn());
          }
        } catch (...) {
          outcome->emplace(support::err(kTaskEndedAbnormally));
        }
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
      });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                        asio::use_awaitable);
    co_return std::move(**outcome);
  }

  /// Stops both pools and joins their threads.
  void shutdown();

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace vendelorbix::framework
