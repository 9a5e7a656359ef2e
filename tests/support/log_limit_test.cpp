#include "support/log_limit.hpp"

#include <gtest/gtest.h>

namespace {

using support::LogLimit;
using namespace std::chrono_literals;

// Within a window only the first few pass; the first one of the next window reports
// how many were held back, and the count starts again from there.
TEST(LogLimit, PassesAFewAWindowAndCountsTheRest) {
  LogLimit limit(3);
  const auto t0 = LogLimit::Clock::time_point(100s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.Admit(t0 + i * 10ms), 0u) << i;
  for (int i = 3; i < 10; ++i) EXPECT_FALSE(limit.Admit(t0 + i * 10ms)) << i;
  EXPECT_FALSE(limit.Admit(t0 + 999ms));
  EXPECT_EQ(limit.Admit(t0 + 1s), 8u);  // the window opened by t0 has ended
  EXPECT_EQ(limit.Admit(t0 + 1s + 1ms), 0u);
  EXPECT_EQ(limit.Admit(t0 + 1s + 2ms), 0u);
  EXPECT_FALSE(limit.Admit(t0 + 1s + 3ms));
  // A quiet spell: the next record opens a window of its own.
  EXPECT_EQ(limit.Admit(t0 + 60s), 1u);
}

}  // namespace
