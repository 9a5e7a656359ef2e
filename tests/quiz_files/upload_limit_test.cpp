// The token buckets behind UPLOAD_RATE_LIMIT, on a clock the test moves: each loop holds
// its share of the instance's limit, and each account its own bucket.

#include "quiz_files/upload_limit.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quiz_files {
namespace {

using namespace std::chrono_literals;
using Clock = UploadLimit::Clock;

// The buckets only count loops; none is run.
core::Loops TwoLoops() {
  return core::Loops(std::vector<boost::asio::io_context*>(2, nullptr));
}

TEST(UploadLimit, EachLoopHoldsItsShareAndRefillsAtItsRate) {
  // 120 a minute, 4 at once, over two loops: per loop 1 a second, 2 at once.
  UploadLimit limit(TwoLoops(), 120, 4);
  const Clock::time_point t0{};
  EXPECT_FALSE(limit.Take(0, "a", t0));
  EXPECT_FALSE(limit.Take(0, "a", t0));
  EXPECT_EQ(limit.Take(0, "a", t0), 1s);
  EXPECT_FALSE(limit.Take(1, "a", t0)) << "the other loop has its own share";
  EXPECT_FALSE(limit.Take(0, "b", t0)) << "another account has its own bucket";
  EXPECT_EQ(limit.Take(0, "a", t0 + 999ms), 1s) << "a refusal takes nothing";
  EXPECT_FALSE(limit.Take(0, "a", t0 + 1s));
  EXPECT_EQ(limit.Take(0, "a", t0 + 1s), 1s);
  // Refilled to the burst and no further.
  EXPECT_FALSE(limit.Take(0, "a", t0 + 60s));
  EXPECT_FALSE(limit.Take(0, "a", t0 + 60s));
  EXPECT_EQ(limit.Take(0, "a", t0 + 60s), 1s);
}

TEST(UploadLimit, RetryAfterIsRoundedUpAndASmallBurstStillLetsOneThrough) {
  // 3 a minute, 1 at once, over two loops: per loop one every 40 s, the burst at least 1.
  UploadLimit limit(TwoLoops(), 3, 1);
  const Clock::time_point t0{};
  EXPECT_FALSE(limit.Take(0, "a", t0));
  EXPECT_EQ(limit.Take(0, "a", t0), 40s);
  EXPECT_EQ(limit.Take(0, "a", t0 + 39500ms), 1s);
  EXPECT_FALSE(limit.Take(0, "a", t0 + 40s));
}

TEST(UploadLimit, CallerOffTheLoopsIsNotLimited) {
  UploadLimit limit(TwoLoops(), 1, 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limit.Take(7, "a"));
}

TEST(UploadLimit, BucketsFullAgainAreDroppedOthersKept) {
  // Per loop 1 a second, 2 at once: a bucket taken from once is full a second later.
  UploadLimit limit(TwoLoops(), 120, 4);
  Clock::time_point t{};
  for (int i = 0; i < 5000; ++i, t += 1s) {
    ASSERT_FALSE(limit.Take(0, "once-" + std::to_string(i), t));
  }
  EXPECT_LE(limit.AccountsHeld(0), 1024u);

  // Drained and not yet refilled: kept through the sweeps these accounts bring.
  EXPECT_FALSE(limit.Take(0, "busy", t));
  EXPECT_FALSE(limit.Take(0, "busy", t));
  for (int i = 0; i < 1100; ++i) ASSERT_FALSE(limit.Take(0, "late-" + std::to_string(i), t));
  EXPECT_GT(limit.AccountsHeld(0), 1024u);
  EXPECT_EQ(limit.Take(0, "busy", t), 1s);
}

}  // namespace
}  // namespace quiz_files
