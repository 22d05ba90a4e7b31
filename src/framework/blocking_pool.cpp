#include "framework/blocking_pool.h"

#include <system_error>

#include "framework/thread_name.h"

namespace vendelorbix::framework {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::nanoseconds keep_alive,
                           std::string thread_name)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::push(std::unique_ptr<Job> job) {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (stopping_)
      return;
    ended = take_ended_locked();
    if (idle_ > 0)
      wake_.notify_one();
    // Every idle thread takes one queued job; a job beyond them needs a new
    // thread, while the bound allows.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        std::thread thread([this] { work(); });
        name_thread(thread, thread_name_);
        const std::thread::id id = thread.get_id();
        threads_.emplace(id, std::move(thread));
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          // Nobody would ever take the job: run it here rather than lose it.
          std::unique_ptr<Job> mine = std::move(queue_.back());
          queue_.pop_back();
          lock.unlock();
          for (std::thread& t : ended)
            t.join();
          mine->run();
          return;
        }
        // A running thread takes it once it is free.
      }
    }
  }
  // A thread that ended has only its return left; joining it is brief.
  for (std::thread& t : ended)
    t.join();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_)
      break;
    if (!queue_.empty()) {
      std::unique_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, keep_alive_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken)
      break;  // idle for the whole keep-alive
  }
  // The creator inserted this handle before it let go of the lock.
  const auto self = threads_.find(std::this_thread::get_id());
  ended_.push_back(std::move(self->second));
  threads_.erase(self);
  if (threads_.empty())
    all_gone_.notify_all();
}

std::vector<std::thread> BlockingPool::take_ended_locked() {
  std::vector<std::thread> ended;
  ended.swap(ended_);
  return ended;
}

void BlockingPool::shutdown() {
  std::vector<std::thread> ended;
  std::deque<std::unique_ptr<Job>> never_run;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_gone_.wait(lock, [this] { return threads_.empty(); });
    ended = take_ended_locked();
    never_run.swap(queue_);
  }
  for (std::thread& t : ended)
    t.join();
  // Destroyed outside the lock: a job's captures may submit or answer.
  never_run.clear();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace vendelorbix::framework
