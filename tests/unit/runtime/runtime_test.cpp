// The asynchronous runtime: a blocking pool that grows on demand and lets
// idle threads go, threads named by role, and a shutdown that stops long
// waits instead of waiting for them.

#include <gtest/gtest.h>

#include <dirent.h>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "framework/runtime.h"
#include "testing/wait.h"

namespace vendelorbix::framework {
namespace {

using namespace std::chrono_literals;

// Thread names of this process, counted.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir)
    return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name))
      ++names[name];
  }
  ::closedir(dir);
  return names;
}

// How often the workers have gone to sleep so far: the voluntary context
// switches of the threads named "vx-worker-N", summed.
long worker_sleeps() {
  long total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir)
    return total;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    if (!std::getline(comm, name) || !name.starts_with("vx-worker-"))
      continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      if (line.starts_with(kKey))
        total += std::stol(line.substr(kKey.size()));
    }
  }
  ::closedir(dir);
  return total;
}

// Blocking jobs that hold their thread until opened, counting how many run at
// once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    peak_ = std::max(peak_, ++inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int peak_ = 0;
  bool open_ = false;
};

// A runtime with gates for its blocking jobs. The gates come first, so they
// outlive the threads that wait at them, and they open before the runtime
// shuts down on every way out of a test, an early failed assertion included:
// a job held at a shut gate would keep the shutdown waiting for ever.
template <std::size_t kGates = 1>
struct GatedRuntime {
  explicit GatedRuntime(Runtime::Options options) : runtime(options) {}
  ~GatedRuntime() {
    for (Gate& gate : gates)
      gate.open();
  }
  std::array<Gate, kGates> gates;
  Runtime runtime;
};

// Runs `job` through spawn_blocking from a coroutine on the workers; the
// future gets the blocking task's outcome.
template <class F>
std::future<support::Result<std::invoke_result_t<F>>> run_blocking(Runtime& runtime, F job) {
  using R = support::Result<std::invoke_result_t<F>>;
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  runtime.spawn([&runtime, job, done]() -> Task<void> {
    R result = co_await runtime.spawn_blocking(job);
    done->set_value(std::move(result));
  });
  return future;
}

Runtime::Options options(std::size_t blocking, std::chrono::nanoseconds keep_alive) {
  Runtime::Options o;
  o.workers = 2;
  o.blocking_threads = blocking;
  o.blocking_keep_alive = keep_alive;
  return o;
}

TEST(Runtime, BlockingPoolStartsEmptyAndGrowsOnlyToItsBound) {
  GatedRuntime gated(options(3, 60s));
  Runtime& runtime = gated.runtime;
  Gate& gate = gated.gates[0];
  EXPECT_EQ(runtime.blocking_thread_count(), 0u);
  std::vector<std::future<support::Result<void>>> jobs;
  for (int i = 0; i < 5; ++i)
    jobs.push_back(run_blocking(runtime, [g = &gate] { g->pass(); }));
  ASSERT_TRUE(testing::wait_until([&] { return gate.inside() == 3; }, "three jobs at the gate"));
  // The two beyond the bound queue; they do not get threads of their own.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.inside(), 3);
  EXPECT_EQ(runtime.blocking_thread_count(), 3u);
  gate.open();
  for (auto& job : jobs)
    EXPECT_TRUE(job.get().ok());
  EXPECT_EQ(gate.peak(), 3);
  EXPECT_EQ(runtime.blocking_thread_count(), 3u);  // idle now, within the keep-alive
}

TEST(Runtime, IdleBlockingThreadsEndAndNewWorkStartsThemAgain) {
  GatedRuntime<2> gated(options(8, 30ms));
  Runtime& runtime = gated.runtime;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Gate& gate = gated.gates[round];
    auto a = run_blocking(runtime, [g = &gate] { g->pass(); });
    auto b = run_blocking(runtime, [g = &gate] { g->pass(); });
    ASSERT_TRUE(testing::wait_until([&] { return gate.inside() == 2; }, "two jobs at the gate"));
    gate.open();
    EXPECT_TRUE(a.get().ok());
    EXPECT_TRUE(b.get().ok());
    EXPECT_TRUE(testing::wait_until([&] { return runtime.blocking_thread_count() == 0; },
                                    "the idle blocking threads to end"));
  }
  // Gone from the system too, not only from the pool's books.
  EXPECT_TRUE(testing::wait_until([] { return thread_names().count("vx-blocking") == 0; },
                                  "no thread named vx-blocking"));
}

TEST(Runtime, ThreadsCarryTheirRoleInTheirNames) {
  GatedRuntime gated(options(4, 60s));
  Runtime& runtime = gated.runtime;
  Gate& gate = gated.gates[0];
  auto job = run_blocking(runtime, [g = &gate] { g->pass(); });
  ASSERT_TRUE(testing::wait_until([&] { return gate.inside() == 1; }, "a job at the gate"));
  const auto names = thread_names();
  gate.open();
  EXPECT_TRUE(job.get().ok());
  EXPECT_EQ(names.count("vx-worker-1"), 1u);
  EXPECT_EQ(names.count("vx-worker-2"), 1u);
  EXPECT_EQ(names.count("vx-blocking") ? names.at("vx-blocking") : 0, 1);
}

TEST(Runtime, AThrowingBlockingJobAnswersTheAbnormalEnd) {
  Runtime runtime(options(2, 60s));
  auto failed = run_blocking(runtime, []() -> int { throw std::runtime_error("broke"); });
  const auto result = failed.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error_text(), kTaskEndedAbnormally);
  EXPECT_EQ(*run_blocking(runtime, [] { return 7; }).get(), 7);  // the pool lives on
}

// Shutting down stops what would wait long and lets bounded work finish. The
// long wait gives up by itself only after a minute: it ends here only
// because the stop reached it.
TEST(Runtime, ShutdownStopsLongWaitsAndLetsBoundedWorkFinish) {
  // Before the runtime, so that they outlive its threads.
  std::atomic<int> running = 0;
  std::atomic<bool> saw_stop = false;
  std::atomic<bool> bounded_done = false;
  Runtime runtime(options(4, 60s));
  auto long_wait = run_blocking(runtime, [&runtime, r = &running, s = &saw_stop] {
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock lock(m);
    ++*r;
    *s = never.wait_for(lock, runtime.stop_token(), 60s, [] { return false; }) ||
         runtime.stop_token().stop_requested();
  });
  auto bounded = run_blocking(runtime, [r = &running, d = &bounded_done] {
    ++*r;
    std::this_thread::sleep_for(200ms);
    d->store(true);
  });
  // Both are running (queued work would never start).
  ASSERT_TRUE(testing::wait_until([&] { return running.load() == 2; }, "both jobs running"));
  runtime.shutdown();
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(bounded_done);
  EXPECT_EQ(runtime.blocking_thread_count(), 0u);
  EXPECT_EQ(thread_names().count("vx-worker-1"), 0u);
  runtime.shutdown();  // again: nothing left to do
}

TEST(Runtime, ACommandWakesOneWorkerOnly) {
  // Commands one after another, as the page's awaited calls come: each one
  // should wake the worker that runs it and no other (its completion once
  // woke a second, idle worker for nothing).
  // Before the runtime, so that they outlive its workers.
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  Runtime::Options o;
  o.workers = 4;
  Runtime runtime(o);
  // Answers whether every command ran within its deadline.
  const auto run_commands = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::unique_lock lock(mutex);
      const int awaited = done + 1;
      // Not held while the command runs, or the worker would sleep on it.
      lock.unlock();
      runtime.spawn([&]() -> Task<void> {
        {
          std::lock_guard inner(mutex);
          ++done;
        }
        changed.notify_one();
        co_return;
      });
      lock.lock();
      if (!changed.wait_for(lock, 10s, [&] { return done == awaited; })) {
        ADD_FAILURE() << "command " << i << " did not run within 10 s";
        return false;
      }
      lock.unlock();
      // The worker goes back to sleep, as it does between a page's calls.
      std::this_thread::sleep_for(200us);
    }
    return true;
  };
  ASSERT_TRUE(run_commands(20));  // every worker started and asleep
  std::this_thread::sleep_for(20ms);
  const long before = worker_sleeps();
  constexpr int kCommands = 300;
  ASSERT_TRUE(run_commands(kCommands));
  std::this_thread::sleep_for(20ms);
  const long sleeps = worker_sleeps() - before;
  EXPECT_LT(sleeps, kCommands * 3 / 2)
      << sleeps << " worker sleeps for " << kCommands << " commands";
}

}  // namespace
}  // namespace vendelorbix::framework
