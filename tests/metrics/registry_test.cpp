#include "metrics/registry.hpp"

#include "core/event_loops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace metrics {
namespace {

TEST(Registry, SlotsOfLoopsAndOfCallersOffThem) {
  core::EventLoops loops(2), others(1);
  Registry r(loops.Loops());
  auto slotHere = [&r]() -> boost::asio::awaitable<std::size_t> { co_return r.SlotHere(); };
  EXPECT_EQ(loops.Run(0, slotHere()), 0u);
  EXPECT_EQ(loops.Run(1, slotHere()), 1u);
  EXPECT_EQ(others.Run(0, slotHere()), 2u);
  EXPECT_EQ(r.SlotHere(), 2u);
  EXPECT_EQ(r.Slot(1), 1u);
  EXPECT_EQ(r.Slot(2), 2u);
  EXPECT_EQ(r.Slot(std::size_t(-1)), 2u);
  EXPECT_EQ(r.OffLoopSlot(), 2u);
}

TEST(Registry, SeriesAreEveryCombinationAndSlotsAreSummed) {
  core::EventLoops a(1);
  Registry r(a.Loops());
  Counter& c = r.AddCounter("t_requests_total", "Requests.",
                            {{"route", {"/a", "other"}}, {"code", {"200", "500"}}});
  ASSERT_EQ(c.Labels().Count(), 4u);
  const auto a500 = c.Labels().Index({0, 1});
  c.Add(0, a500);
  c.Add(1, a500, 2);
  c.Add(0, c.Labels().Index({7, 0}));  // past the last value: clamped to "other"
  EXPECT_EQ(c.Value(a500), 3u);
  EXPECT_EQ(r.Exposition(),
            "# HELP t_requests_total Requests.\n# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\",code=\"200\"} 0\n"
            "t_requests_total{route=\"/a\",code=\"500\"} 3\n"
            "t_requests_total{route=\"other\",code=\"200\"} 1\n"
            "t_requests_total{route=\"other\",code=\"500\"} 0\n");
}

TEST(Registry, GaugeGoesDownAcrossSlotsAndHistogramPicksBuckets) {
  Registry r{core::Loops()};
  Gauge& g = r.AddGauge("t_open", "Open.");
  // Without loops, slot 0 is the off-loop slot. 2 - 3 gives -1, so the sum has to be signed.
  g.Add(0, 0, 2);
  g.Add(0, 0, -3);  // closed on another slot than it opened: the sum is what counts
  EXPECT_EQ(g.Value(0), -1);
  Histogram& h = r.AddHistogram("t_seconds", "Time.", {}, {0.1, 1});
  // 0.05 and 0.1 fall in the first bucket, 0.5 in the second and 2.0 only in +Inf, which makes the
  // running counts 2, 3 and 4.
  for (double v : {0.05, 0.1, 0.5, 2.0}) h.Observe(0, 0, v);  // a bound belongs to its bucket
  const std::string text = r.Exposition();
  EXPECT_NE(text.find("t_open -1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("t_seconds_bucket{le=\"0.1\"} 2\nt_seconds_bucket{le=\"1\"} 3\n"
                      "t_seconds_bucket{le=\"+Inf\"} 4\nt_seconds_sum 2.65\nt_seconds_count 4\n"),
            std::string::npos)
      << text;
}

// Holds made on several loops and given up on others (as a request that hops loops does):
// a scrape running meanwhile never reads a negative count, and all of them gone read 0.
TEST(Registry, GaugeHoldsNeverReadBelowZeroWhileTheyMoveAcrossThreads) {
  core::EventLoops a(3);
  Registry r(a.Loops());
  Gauge& g = r.AddGauge("t_in_flight", "Under way.");
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> lowest{0};
  std::thread scraper([&] {
    while (!done.load()) lowest.store(std::min(lowest.load(), g.Value(0)));
  });
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        GaugeHold held(g, r.Slot((t + i) % 4));
        GaugeHold moved = std::move(held);  // ends elsewhere, in the slot it began in
        std::thread([m = std::move(moved)] {}).join();
      }
    });
  for (auto& t : threads) t.join();
  done.store(true);
  scraper.join();
  EXPECT_EQ(lowest.load(), 0);
  EXPECT_EQ(g.Value(0), 0);
}

TEST(Registry, ConcurrentRecordingLosesNothing) {
  core::EventLoops a(1);
  Registry r(a.Loops());
  Counter& c = r.AddCounter("t_total", "T.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100000; ++i) c.Add(t % 2, 0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(0), 400000u);
}

}  // namespace
}  // namespace metrics
