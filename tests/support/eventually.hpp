// Waiting in tests for what another thread or process of the test does. A test decides on
// the event it waits for (a task ending, an answer coming, a worker starting); the bound is
// only there so that a test that waits for nothing fails by itself, before the suite's own
// time-out, and it is one no busy machine reaches for the few milliseconds of work a test
// waits on, even at the idle priority the background tasks run at.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::seconds kPatience{120};

// Polls `done` until it holds (true) or kPatience has passed (false).
template <class Done>
bool eventually(Done done, std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testing_support
