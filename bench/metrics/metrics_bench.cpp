// Cost of recording one request into the registry (a counter of route x method x status
// and a duration histogram), each thread on a slot of its own as each event loop is,
// next to the same counts kept in one atomic per series shared by every thread (what a
// registry without slots would do). Rounds alternate between the two; the table gives
// nanoseconds per recorded request and the ratio. Goal: on several threads the slots
// stay at their one-thread cost while the shared atomics pay for the cache line.
//
//   build/bench/metrics/metrics_bench [records per thread and round]

#include "metrics/registry.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  std::vector<std::atomic<std::uint64_t>> requests = std::vector<std::atomic<std::uint64_t>>(450);
  std::vector<std::atomic<std::uint64_t>> buckets = std::vector<std::atomic<std::uint64_t>>(42);
  std::atomic<double> sum{0};
};

template <class Record>
double NanosPerRecord(int threads, long n, Record record) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (long i = 0; i < n; ++i) record(static_cast<std::size_t>(t), i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& th : pool) th.join();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / static_cast<double>(n);  // per record, as each thread sees it
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
  constexpr int kRounds = 5;
  std::printf("%8s %14s %14s %8s\n", "threads", "slots ns/req", "shared ns/req", "ratio");
  for (int threads : {1, 2, 4}) {
    // The families made directly with one slot per thread, as a registry over that many
    // loops makes them.
    metrics::Counter counter("r_total", "",
                             {{"route", {"a", "b", "other"}},
                              {"method", std::vector<std::string>(10, "m")},
                              {"code", std::vector<std::string>(15, "c")}},
                             static_cast<std::size_t>(threads));
    metrics::Histogram histogram("r_seconds", "", {{"route", {"a", "b", "other"}}},
                                 metrics::DurationBuckets(), static_cast<std::size_t>(threads));
    Shared shared;
    double bestSlots = 1e30, bestShared = 1e30;
    for (int round = 0; round < kRounds; ++round) {
      bestSlots = std::min(bestSlots, NanosPerRecord(threads, n, [&](std::size_t slot, long i) {
                             const std::size_t series =
                                 static_cast<std::size_t>(i) % 3 * 150 + 3 * 15;
                             counter.Add(slot, series);
                             histogram.Observe(slot, static_cast<std::size_t>(i) % 3, 0.004);
                           }));
      bestShared = std::min(bestShared, NanosPerRecord(threads, n, [&](std::size_t, long i) {
                              const std::size_t series =
                                  static_cast<std::size_t>(i) % 3 * 150 + 3 * 15;
                              shared.requests[series].fetch_add(1, std::memory_order_relaxed);
                              shared.buckets[static_cast<std::size_t>(i) % 3 * 14].fetch_add(
                                  1, std::memory_order_relaxed);
                              shared.sum.fetch_add(0.004, std::memory_order_relaxed);
                            }));
    }
    std::printf("%8d %14.2f %14.2f %8.2f\n", threads, bestSlots, bestShared,
                bestShared / bestSlots);
  }
  return 0;
}
