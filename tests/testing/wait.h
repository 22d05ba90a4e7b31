#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace vendelorbix::testing
