// Uploads through our S3 client into the store named by QUIZ_TEST_S3_ENDPOINT (see
// run.sh): N objects of one size with C uploads in flight, spread over one event loop
// per CPU. Reports throughput and,
// as a counter, the peak resident memory of this process (VmHWM).

#include "benchlib/memory.hpp"
#include "core/event_loops.hpp"
#include "storage/asset_writer.hpp"
#include "storage/s3_client.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;

// The object's bytes in an unlinked file, as the service holds large form parts.
std::shared_ptr<const support::ReadStream> FileOf(std::int64_t size) {
  // The name is removed right after creation, but the data lives on while a descriptor is open.
  // Nothing is left in /tmp, even if the process aborts.
  char path[] = "/tmp/storage-bench-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  std::string block(1 << 20, 'q');
  for (std::int64_t done = 0; done < size;) {
    // The last block is cut to what remains: 16 KiB takes one write of 16384 bytes, 32 MiB takes
    // 32 full blocks.
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), size - done);
    if (write(fd, block.data(), static_cast<std::size_t>(n)) != n) std::abort();
    done += n;
  }
  auto s = support::FileStream::Open(fd, 0, size);
  close(fd);
  return std::shared_ptr<const support::ReadStream>(std::move(*s));
}

// Client, loops and source file are set up once, outside the measured loop. Each iteration then
// starts `concurrency` coroutines that share one index counter and joins them all.
void BM_Upload(benchmark::State& state) {
  const char* endpoint = std::getenv("QUIZ_TEST_S3_ENDPOINT");
  if (endpoint == nullptr) {
    state.SkipWithError("QUIZ_TEST_S3_ENDPOINT is not set (use bench/storage/run.sh)");
    return;
  }
  const std::int64_t size = state.range(0);
  const int concurrency = static_cast<int>(state.range(1));
  const int objects = static_cast<int>(state.range(2));
  // hardware_concurrency may return 0 when the count is unknown, so the floor of two also covers
  // that case.
  core::EventLoops loops{std::max(2u, std::thread::hardware_concurrency())};
  storage::S3ClientOptions o;
  o.endpoint = *storage::ParseEndpoint(endpoint, false);
  o.accessKey = std::getenv("QUIZ_TEST_S3_ACCESS_KEY");
  o.secretKey = core::Secret(std::getenv("QUIZ_TEST_S3_SECRET_KEY"));
  auto client = *storage::NewS3Client(o, loops.Loops());
  auto stream = FileOf(size);
  int round = 0;
  for (auto _ : state) {
    // Workers hold plain pointers to these two atomics, so they must all be joined before the
    // iteration's scope ends.
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::future<void>> workers;
    workers.reserve(static_cast<std::size_t>(concurrency));
    for (int w = 0; w < concurrency; ++w) {
      // The lambda captures nothing on purpose: parameters are copied into the coroutine frame,
      // while captures would die with the temporary closure.
      workers.push_back(asio::co_spawn(
          loops.Next(),
          [](std::shared_ptr<storage::S3Client> c, std::shared_ptr<const support::ReadStream> s,
             std::int64_t size, int objects, int round, std::atomic<int>* next,
             std::atomic<int>* failures) -> asio::awaitable<void> {
            // Each index is claimed once. With 64 objects and 8 workers, 0 to 63 are uploaded, and
            // each worker stops on its first index of 64 or more.
            for (int i; (i = next->fetch_add(1)) < objects;) {
              auto st =
                  co_await c->PutObject(core::Context::Background(), std::string(storage::kBucket),
                                        "bench/" + std::to_string(size) + "/" +
                                            std::to_string(round) + "-" + std::to_string(i),
                                        s, size);
              if (!st) failures->fetch_add(1);
            }
          }(client, stream, size, objects, round, &next, &failures),
          asio::use_future));
    }
    for (auto& f : workers) f.get();
    if (failures > 0) state.SkipWithError("uploads failed");
    ++round;
  }
  state.SetBytesProcessed(state.iterations() * objects * size);
  // kIsRate divides by elapsed time, which UseRealTime makes wall time.
  state.counters["objects/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * objects), benchmark::Counter::kIsRate);
  // The high-water mark belongs to the whole process and does not fall between benchmarks, so a
  // later row can show an earlier row's peak.
  state.counters["peak_rss_MiB"] = static_cast<double>(benchlib::PeakRssKiB()) / 1024.0;
}

// size, concurrency, objects per iteration
BENCHMARK(BM_Upload)
    ->ArgsProduct({{16 << 10}, {1, 8, 32}, {64}})
    ->ArgsProduct({{1 << 20}, {1, 8, 32}, {32}})
    ->ArgsProduct({{32 << 20}, {1, 8, 32}, {32}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
