// When the idle trimmer hands memory back: once per burst, after the process went quiet.
#include "app/idle_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(QuietWatch, TrimsOnceAfterEachBurstOnceQuietLongEnough) {
  // Each case: CPU per period ('b' busy, 'q' quiet, 'm' quiet but the work's memory
  // moved), and where a trim is due ('T').
  struct Case {
    std::string name, samples, trims;
  };
  const std::vector<Case> cases = {
      {"memory given back after the trim, at little CPU: another trim", "bqqqmqqq", "...T...T"},
      {"memory moving at little CPU is work too", "qmqqqq", "....T."},
      {"memory moving throughout: never while it moves", "mmmmmm", "......"},
      {"idle from the start: nothing to hand back", "qqqqqq", "......"},
      {"a burst, then quiet: one trim on the third quiet period", "bqqqqq", "...T.."},
      {"quiet interrupted by work starts the count again", "bqqbqqq", "......T"},
      {"a second burst earns a second trim", "bqqqbqqq", "...T...T"},
      {"busy throughout: never while working", "bbbbbb", "......"},
  };
  for (const auto& c : cases) {
    app::QuietWatch watch(10ms, 3);
    std::string got;
    for (const char s : c.samples) got += watch.Sample(s == 'b' ? 50ms : 1ms, s == 'm') ? 'T' : '.';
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

// Requests that end while the process is quiet give back memory: the trimmer sees the
// level it is given move and trims, with no CPU spent around it.
TEST(IdleTrimmer, TrimsAfterTheWorksMemoryMovedAtLittleCpu) {
  std::mutex mutex;
  std::condition_variable trimmed;
  int trims = 0;
  std::atomic<std::size_t> held{0};
  app::IdleTrimmer trimmer({.period = 20ms,
                            .quietCpu = 5ms,
                            .quietPeriods = 2,
                            .workMemory = [&] { return held.load(); }},
                           [&] {
                             std::lock_guard lock(mutex);
                             ++trims;
                             trimmed.notify_all();
                           });
  // Taken, then given back a few periods later: whenever the watch took its first look,
  // it sees at least one of the two.
  held = std::size_t{1} << 20;
  std::this_thread::sleep_for(60ms);
  held = 0;
  std::unique_lock lock(mutex);
  EXPECT_TRUE(trimmed.wait_for(lock, 10s, [&] { return trims > 0; }));
}

}  // namespace
