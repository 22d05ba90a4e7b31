#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vendelorbix::framework {

/// Threads for work that blocks. A thread is started when a job finds no idle
/// one, up to the bound; beyond it jobs queue. A thread that stays idle for
/// the keep-alive ends, so an idle application holds none. Any thread.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::nanoseconds keep_alive,
               std::string thread_name);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `job` on a pool thread. A job must not throw. When no thread can
  /// be started and none exists, the job runs on the calling thread instead,
  /// so that it is never left without one. After shutdown() the job is
  /// never run; it is destroyed with the pool.
  template <class F>
  void submit(F job) {
    push(std::make_unique<JobOf<F>>(std::move(job)));
  }

  /// Runs no further queued job, waits for the running ones, joins every
  /// thread and destroys the jobs still queued. Idempotent. Never call it
  /// from a job.
  void shutdown();

  /// The threads alive now, busy or idle.
  std::size_t thread_count() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  void push(std::unique_ptr<Job> job);
  void work();
  std::vector<std::thread> take_ended_locked();

  const std::size_t max_threads_;
  const std::chrono::nanoseconds keep_alive_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;      // a job was queued, or shutdown began
  std::condition_variable all_gone_;  // the last thread left
  std::deque<std::unique_ptr<Job>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  // Threads that have left their loop, to be joined by whoever comes next.
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vendelorbix::framework
