// Quiz lookups through the quiz store for a given time, by concurrent callers spread over
// the event loops as the service runs them: one io_context per loop, each run by one
// thread. Prints one line for run.sh:
//
//   lookups=N seconds=S cpu_seconds=C switches=W failures=F warmup=U
//
// CPU and context switches are the whole process's, every thread together, during the
// timed run; U is the lookups of the warm-up before it, for counts taken over the whole
// process (system calls, allocations) to be divided by every lookup made.
//
//   QUIZ_TEST_POSTGRES_URL   the server, and the pool's size (pool_max_conns=...)
//   QUIZ_BENCH_ROWS          ids 1..ROWS of account "bench" exist (run.sh seeds them)
//   QUIZ_BENCH_CALLERS       concurrent callers (32)
//   QUIZ_BENCH_LOOPS         event loops (one per hardware thread)
//   QUIZ_BENCH_SECONDS       how long to run (10)
//   QUIZ_BENCH_LOOKUP_TIMEOUT_MS  each lookup's own deadline, as the service's
//                            POSTGRES_LOOKUP_TIMEOUT (5000, its default; 0 for none)
//
// Each caller looks up under a context of its loop, as a request's handler does, so
// that the lookup's own deadline and its tie to the request are paid as in the service.

#include "core/asio_context.hpp"
#include "core/event_loops.hpp"
#include "core/loops.hpp"
#include "quiz_store/dal.hpp"
#include "quiz_store/quiz_repository.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

struct Usage {
  double cpuSeconds = 0;
  double switches = 0;
  static Usage Now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return Usage{seconds(r.ru_utime) + seconds(r.ru_stime),
                 static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
  }
};

struct Counters {
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0};
  std::atomic<long> failures{0};
};

asio::awaitable<void> Caller(asio::io_context& io, quiz_store::QuizRepository& repo,
                             std::uint64_t rows, std::uint64_t seed, Counters& counters,
                             std::shared_ptr<std::promise<void>> done) {
  // Like a request's context: cancellable, belonging to this caller's loop.
  const core::Context request =
      core::Context::Background().WithCancelOn(std::make_shared<core::IoLoop>(io));
  std::mt19937_64 rng(seed);
  long lookups = 0, failures = 0;
  while (!counters.stop.load(std::memory_order_relaxed)) {
    auto q = co_await repo.GetQuizById(request, "bench", 1 + rng() % rows);
    ++lookups;
    if (!q) ++failures;
  }
  counters.lookups += lookups;
  counters.failures += failures;
  done->set_value();
}

}  // namespace

int main() {
  const char* url = std::getenv("QUIZ_TEST_POSTGRES_URL");
  if (!url) {
    std::fprintf(stderr, "QUIZ_TEST_POSTGRES_URL is not set (use bench/quiz_store/run.sh)\n");
    return 2;
  }
  const unsigned rows = EnvNumber("QUIZ_BENCH_ROWS", 1000);
  const unsigned callers = EnvNumber("QUIZ_BENCH_CALLERS", 32);
  const unsigned seconds = EnvNumber("QUIZ_BENCH_SECONDS", 10);
  const unsigned lookupTimeoutMs = EnvNumber("QUIZ_BENCH_LOOKUP_TIMEOUT_MS", 5000);
  const unsigned loopCount =
      std::max(1u, EnvNumber("QUIZ_BENCH_LOOPS", std::thread::hardware_concurrency()));

  core::EventLoops eventLoops(loopCount);
  const core::Loops& loops = eventLoops.Loops();

  int status = 0;
  {
    auto opened =
        quiz_store::DAL::New(loops, core::Context(), url,
                             quiz_store::DALOptions{std::chrono::milliseconds(lookupTimeoutMs)});
    if (!opened) {
      std::fprintf(stderr, "opening the quiz store: %s\n", opened.error().Text().c_str());
      status = 1;
    } else {
      auto& repo = (*opened)->QuizRepo();
      // Warm up: every caller's first lookup opens its connection.
      Counters counters;
      std::vector<std::future<void>> done;
      auto start = [&] {
        done.clear();
        for (unsigned c = 0; c < callers; ++c) {
          auto promise = std::make_shared<std::promise<void>>();
          done.push_back(promise->get_future());
          asio::io_context& io = loops.At(c % loopCount);
          asio::co_spawn(io, Caller(io, repo, rows, c + 1, counters, promise), asio::detached);
        }
      };
      auto finish = [&] {
        counters.stop = true;
        for (auto& f : done) f.wait();
        counters.stop = false;
      };
      start();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      finish();
      const long warmUp = counters.lookups.load();
      counters.lookups = 0;
      counters.failures = 0;

      const Usage before = Usage::Now();
      const auto began = std::chrono::steady_clock::now();
      start();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      finish();
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const Usage after = Usage::Now();
      std::printf(
          "lookups=%ld seconds=%.3f cpu_seconds=%.3f switches=%.0f failures=%ld warmup=%ld\n",
          counters.lookups.load(), took, after.cpuSeconds - before.cpuSeconds,
          after.switches - before.switches, counters.failures.load(), warmUp);
      if (counters.failures > 0) status = 1;
      (void)(*opened)->Close(core::Context());
    }
  }
  return status;
}
