/*
 * Polls a condition on the calling thread, sleeping between calls, until it holds or time runs
 * out.
 */
#include "testlib/wait.hpp"

#include <algorithm>
#include <thread>

namespace testlib {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + deadline;
  std::chrono::microseconds pause(100);
  while (true) {
    if (done()) return true;
    // One last call catches a condition that became true since the previous check.
    if (Clock::now() >= end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace testlib
