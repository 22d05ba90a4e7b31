#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace vendelorbix::testing {

/// Polls `condition` until it holds or `limit` has passed; a miss is a test
/// failure naming `what`, so a regression fails with a message instead of
/// hanging until the test runner's time-out. Answers whether it held.
template <class Condition>
bool wait_until(Condition condition, const std::string& what,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/// Fails the test and ends the test program at once: for a thread that is
/// stuck past its deadline, which can be neither joined nor safely left
/// behind by the destructors to come.
[[noreturn]] inline void fail_stuck(const std::string& what) {
  ADD_FAILURE() << what << "; ending the test program, its thread cannot be joined";
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace vendelorbix::testing
