// Quiz lookups per second through the quiz store, with 1 and 32 callers awaiting their
// lookups concurrently, each on a strand of its own, on an io_context run by one thread
// per hardware thread as in the service (QUIZ_BENCH_IO_THREADS overrides the count).
// Needs QUIZ_TEST_POSTGRES_URL and the rows that run.sh seeds (ids 1 to QUIZ_BENCH_ROWS
// of account "bench").

#include "dal/dal.hpp"
#include "repository/quiz/quiz_repository.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <sys/resource.h>
#include <atomic>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

class Store {
 public:
  static Store& Get() {
    static Store store;
    return store;
  }
  bool Ready() const { return dal_ != nullptr; }
  const std::string& Failure() const { return failure_; }
  asio::io_context& Io() { return io_; }
  repository::quiz::QuizRepository& Repo() { return dal_->QuizRepo(); }
  std::uint64_t Rows() const { return rows_; }

 private:
  Store() : work_(io_.get_executor()) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    if (const char* threads = std::getenv("QUIZ_BENCH_IO_THREADS")) n = std::atoi(threads);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    const char* url = std::getenv("QUIZ_TEST_POSTGRES_URL");
    if (const char* rows = std::getenv("QUIZ_BENCH_ROWS")) rows_ = std::strtoull(rows, nullptr, 10);
    if (!url) {
      failure_ = "QUIZ_TEST_POSTGRES_URL is not set (use bench/dal/run.sh)";
      return;
    }
    auto opened = dal::DAL::New(core::Loops({&io_}, {&io_}), core::Context(), url);
    if (!opened) {
      failure_ = opened.error().Text();
      return;
    }
    dal_ = *opened;
  }
  ~Store() {
    if (dal_) (void)dal_->Close(core::Context());
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<dal::DAL> dal_;
  std::uint64_t rows_ = 1000;
  std::string failure_;
};

// The whole process's CPU time and context switches, all threads together.
struct Usage {
  double cpuSeconds = 0;
  double switches = 0;
  static Usage Now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return Usage{seconds(r.ru_utime) + seconds(r.ru_stime),
                 static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
  }
};

asio::awaitable<void> Caller(int lookups, std::uint64_t seed, std::atomic<int>* failures,
                             std::shared_ptr<std::promise<void>> done) {
  auto& store = Store::Get();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < lookups; ++i) {
    auto q = co_await store.Repo().GetQuizById(core::Context(), "bench", 1 + rng() % store.Rows());
    if (!q) failures->fetch_add(1);
  }
  done->set_value();
}

void BM_GetQuizById(benchmark::State& state) {
  auto& store = Store::Get();
  if (!store.Ready()) {
    state.SkipWithError(store.Failure().c_str());
    return;
  }
  const int callers = static_cast<int>(state.range(0));
  constexpr int kLookupsPerCaller = 100;
  std::atomic<int> failures{0};
  std::uint64_t seed = 1;
  const Usage before = Usage::Now();
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    for (int c = 0; c < callers; ++c) {
      auto promise = std::make_shared<std::promise<void>>();
      done.push_back(promise->get_future());
      asio::co_spawn(asio::make_strand(store.Io()),
                     Caller(kLookupsPerCaller, seed++, &failures, promise), asio::detached);
    }
    for (auto& f : done) f.get();
  }
  if (failures > 0) state.SkipWithError("some lookups failed");
  const Usage after = Usage::Now();
  const double lookups = static_cast<double>(state.iterations() * callers * kLookupsPerCaller);
  state.SetItemsProcessed(state.iterations() * callers * kLookupsPerCaller);
  // What a lookup costs the client beyond its rate: CPU of every thread, and the
  // context switches (mostly wake-ups of sleeping I/O threads) it takes.
  state.counters["cpu_us/lookup"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / lookups;
  state.counters["switches/lookup"] = (after.switches - before.switches) / lookups;
}
BENCHMARK(BM_GetQuizById)->ArgName("callers")->Arg(1)->Arg(32)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
