// How soon a loopback wait notices its cancel flag, idle or reading a silent connection,
// against the poll period it sleeps between accept attempts (the baseline, measured in the
// same run).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "desktop_oauth/loopback_server.h"
#include "support/unique_fd.h"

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

// The same while the wait reads a connection that a browser opened and left idle: the wait
// looks at the flag between slices of its read, each one poll period long, instead of only
// when the read's own time-out (5 s) has run out.
void BM_CancelWhileReadingAnIdleConnection(benchmark::State& state) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> offset_us(0, 50'000);
  for (auto _ : state) {
    auto bound = oauth::bind_loopback_listener();
    if (!bound.ok()) {
      state.SkipWithError("no listener");
      return;
    }
    const std::uint16_t port = oauth::local_port(bound->get()).value_or(0);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    oauth::WaitProbe probe;
    std::thread wait([listener = std::move(*bound), flag, &probe]() mutable {
      benchmark::DoNotOptimize(oauth::wait_for_callback(
          listener.get(), oauth::Launcher{"a", "b", "c"}, *flag,
          oauth::WaitClock::now() + kProgramTiming.deadline_after, kProgramTiming, {}, &probe));
    });
    vendelorbix::support::UniqueFd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(idle.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      flag->store(true, std::memory_order_release);
      wait.join();
      state.SkipWithError("no connection");
      return;
    }
    while (probe.reads_begun.load() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us(rng)));
    const auto start = Clock::now();
    flag->store(true, std::memory_order_release);
    wait.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_CancelWhileReadingAnIdleConnection)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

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
