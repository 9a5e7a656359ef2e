// When the idle trimmer hands memory back: once per burst, after the process went quiet.
#include "app/idle_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(QuietWatch, TrimsOnceAfterEachBurstOnceQuietLongEnough) {
  // Each case: CPU per period ('b' busy, 'q' quiet), and where a trim is due ('T').
  struct Case {
    std::string name, samples, trims;
  };
  const std::vector<Case> cases = {
      {"idle from the start: nothing to hand back", "qqqqqq", "......"},
      {"a burst, then quiet: one trim on the third quiet period", "bqqqqq", "...T.."},
      {"quiet interrupted by work starts the count again", "bqqbqqq", "......T"},
      {"a second burst earns a second trim", "bqqqbqqq", "...T...T"},
      {"busy throughout: never while working", "bbbbbb", "......"},
  };
  for (const auto& c : cases) {
    app::QuietWatch watch(10ms, 3);
    std::string got;
    for (const char s : c.samples) got += watch.Sample(s == 'b' ? 50ms : 1ms) ? 'T' : '.';
    EXPECT_EQ(got, c.trims) << c.name;
  }
}

TEST(IdleTrimmer, TrimsAfterTheProcessWorkedAndWentQuiet) {
  std::mutex mutex;
  std::condition_variable trimmed;
  int trims = 0;
  app::IdleTrimmer trimmer({.period = 20ms, .quietCpu = 5ms, .quietPeriods = 2}, [&] {
    std::lock_guard lock(mutex);
    ++trims;
    trimmed.notify_all();
  });
  // Work: CPU time of this process, well above the quiet threshold of a period.
  const auto until = std::chrono::steady_clock::now() + 100ms;
  volatile unsigned spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  std::unique_lock lock(mutex);
  EXPECT_TRUE(trimmed.wait_for(lock, 10s, [&] { return trims > 0; }));
}

}  // namespace
