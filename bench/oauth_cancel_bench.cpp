// How soon an idle loopback wait notices its cancel flag, against the poll period it sleeps
// between accept attempts (the baseline, measured in the same run).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "desktop_oauth/loopback_server.h"

namespace {

namespace oauth = vendelorbix::desktop_oauth;
using Clock = std::chrono::steady_clock;

const oauth::WaitTiming kProgramTiming{};

// From setting the flag to the wait's return, with the flag set at a random point of the
// poll period.
void BM_CancelIdleWait(benchmark::State& state) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> offset_us(0, 50'000);
  for (auto _ : state) {
    auto bound = oauth::bind_loopback_listener();
    if (!bound.ok()) {
      state.SkipWithError("no listener");
      return;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread wait([listener = std::move(*bound), flag]() mutable {
      benchmark::DoNotOptimize(oauth::run_wait(std::move(listener), oauth::Launcher{"a", "b", "c"},
                                               flag, kProgramTiming));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100) +
                                std::chrono::microseconds(offset_us(rng)));
    const auto start = Clock::now();
    flag->store(true, std::memory_order_release);
    wait.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_CancelIdleWait)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// The baseline: one sleep of the poll period.
void BM_PollPeriodSleep(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(kProgramTiming.poll_period);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_PollPeriodSleep)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
