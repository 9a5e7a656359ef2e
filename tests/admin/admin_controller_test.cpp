#include "admin/admin_controller.hpp"

#include "core/asio_context.hpp"
#include "fakes.hpp"
#include "metrics/registry.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace admin {
namespace {

namespace asio = boost::asio;
using quiz_files_test::FakeRequest;

using Handler = asio::awaitable<core::Status> (AdminController::*)(http::RequestContext&);

// Runs the handler to its end on a private io_context, so the answer is complete when this
// returns. get() rethrows what the handler threw.
void Serve(AdminController& controller, Handler handler, FakeRequest& req) {
  asio::io_context io;
  auto done = asio::co_spawn(asio::make_strand(io), (controller.*handler)(req), asio::use_future);
  io.run();
  ASSERT_TRUE(done.get().has_value());
}

TEST(AdminController, ReadinessAnswersTheFirstReasonItFinds) {
  const core::Status refused = core::Error("connection refused");
  struct Case {
    const char* what;
    bool stopping;
    bool draining;
    bool listening;
    core::Status key;
    std::optional<core::Status> ping;    // nothing: no ping configured
    std::optional<core::Status> bucket;  // nothing: the object store is not checked
    int status;
    std::string body;
  };
  const core::Status noKey = core::Error("PUBLIC_ACCESS_SECRET_KEY is not set");
  const Case cases[] = {
      {"ready", false, false, true, core::Ok(), core::Ok(), core::Ok(), 200, "ok"},
      {"ready, object store not checked", false, false, true, core::Ok(), core::Ok(), std::nullopt,
       200, "ok"},
      {"shutdown has begun", true, false, true, core::Ok(), core::Ok(), core::Ok(), 503,
       "shutting down"},
      {"draining", false, true, true, core::Ok(), core::Ok(), core::Ok(), 503, "draining"},
      {"draining and not listening", false, true, false, core::Ok(), core::Ok(), core::Ok(), 503,
       "draining"},
      {"the service does not listen", false, false, false, core::Ok(), core::Ok(), core::Ok(), 503,
       "not listening"},
      {"no token key", false, false, true, noKey, core::Ok(), core::Ok(), 503,
       "PUBLIC_ACCESS_SECRET_KEY is not set"},
      {"the quiz store does not answer", false, false, true, core::Ok(), refused, refused, 503,
       "quiz store: connection refused"},
      {"no store to ask", false, false, true, core::Ok(), std::nullopt, core::Ok(), 503,
       "quiz store: not configured"},
      {"the object store does not answer", false, false, true, core::Ok(), core::Ok(), refused, 503,
       "object store: connection refused"},
  };
  for (const auto& c : cases) {
    AdminDeps deps;
    deps.stopping = [&] { return c.stopping; };
    deps.draining = [&] { return c.draining; };
    deps.listening = [&] { return c.listening; };
    deps.checkTokenKey = [&] { return c.key; };
    std::vector<bool> hadDeadline;
    const auto answer = [&](core::Status st) {
      return [&hadDeadline, st](core::Context ctx) -> asio::awaitable<core::Status> {
        hadDeadline.push_back(ctx.Deadline().has_value());
        co_return st;
      };
    };
    if (c.ping) deps.pingQuizStore = answer(*c.ping);
    if (c.bucket) deps.checkObjectStore = answer(*c.bucket);
    AdminController controller(std::move(deps));
    FakeRequest req;
    Serve(controller, &AdminController::Readyz, req);
    EXPECT_EQ(req.status, c.status) << c.what;
    EXPECT_EQ(req.body, c.body) << c.what;
    for (bool bounded : hadDeadline) EXPECT_TRUE(bounded) << c.what << ": checks must be bounded";
  }
}

// A dependency that has answered stays ready through one failed check and is out after
// the second; one that never answered is out at once; one pass brings it back.
TEST(ReadinessCheck, TwoFailuresInARowFlipAReadyDependency) {
  const core::Status down = core::Error("connection refused");
  struct Case {
    const char* what;
    std::vector<bool> answers;  // each check's outcome, in turn
    std::vector<bool> ready;    // the verdict after each
  };
  const Case cases[] = {
      {"one blip", {true, false, true}, {true, true, true}},
      {"down for good", {true, false, false, false}, {true, true, false, false}},
      {"back after one pass", {true, false, false, true}, {true, true, false, true}},
      {"never answered", {false, false, true}, {false, false, true}},
      {"failures apart", {true, false, true, false, true}, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    std::size_t turn = 0;
    int counted = 0;
    ReadinessCheck check(
        [&](core::Context) -> asio::awaitable<core::Status> {
          co_return c.answers.at(turn) ? core::Ok() : down;
        },
        std::chrono::seconds(1), std::chrono::seconds(0), [&](bool) { ++counted; });
    for (turn = 0; turn < c.answers.size(); ++turn) {
      asio::io_context io;
      auto got = asio::co_spawn(io, check.Verdict(core::Context::Background()), asio::use_future);
      io.run();
      const core::Status verdict = got.get();
      EXPECT_EQ(verdict.has_value(), c.ready[turn]) << c.what << ", check " << turn;
      if (!verdict) {
        EXPECT_EQ(verdict.error().Text(), "connection refused") << c.what;
      }
    }
    EXPECT_EQ(counted, static_cast<int>(c.answers.size())) << c.what;
  }
}

// Within the freshness window the verdict is reused: one check serves many probes.
TEST(ReadinessCheck, FreshVerdictIsReused) {
  int checks = 0;
  ReadinessCheck check(
      [&](core::Context) -> asio::awaitable<core::Status> {
        ++checks;
        co_return core::Ok();
      },
      std::chrono::seconds(1), std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) {
    asio::io_context io;
    auto got = asio::co_spawn(io, check.Verdict(core::Context::Background()), asio::use_future);
    io.run();
    EXPECT_TRUE(got.get().has_value());
  }
  EXPECT_EQ(checks, 1);
}

// Real traffic's answers stand for checks: no probe goes out while traffic is answered,
// a probe that fails while traffic is answered does not count, and a dependency that
// answers nothing still flips after two failed probes.
TEST(ReadinessCheck, AnswersToTrafficCountAsChecks) {
  using Clock = ReadinessCheck::Clock;
  const core::Status slow = core::Error("deadline exceeded");
  struct Case {
    const char* what;
    bool answeredBefore;  // traffic got an answer just before each probe
    bool answeredDuring;  // traffic got an answer while each check ran
    int checks;           // of three probes after one passed check
    bool ready;           // the verdict after the three
  };
  const Case cases[] = {
      {"traffic answered: no check sent", true, false, 0, true},
      {"busy: checks time out while traffic is answered", false, true, 3, true},
      {"dead: nothing answers", false, false, 3, false},
  };
  for (const auto& c : cases) {
    std::optional<Clock::time_point> answered;
    bool passFirst = true;
    int checks = 0;
    ReadinessCheck check(
        [&](core::Context) -> asio::awaitable<core::Status> {
          if (std::exchange(passFirst, false)) co_return core::Ok();
          ++checks;
          if (c.answeredDuring) answered = Clock::now();
          co_return slow;
        },
        std::chrono::seconds(1), std::chrono::milliseconds(300), {}, [&] { return answered; });
    core::Status verdict = core::Ok();
    for (int probe = 0; probe < 4; ++probe) {
      if (probe > 0) {
        // The previous verdict and the previous answer are both stale by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(310));
        if (c.answeredBefore) answered = Clock::now();
      }
      asio::io_context io;
      auto got = asio::co_spawn(io, check.Verdict(core::Context::Background()), asio::use_future);
      io.run();
      verdict = got.get();
    }
    EXPECT_EQ(checks, c.checks) << c.what;
    EXPECT_EQ(verdict.has_value(), c.ready) << c.what;
  }
}

// One event loop that keeps running between probes, so that a check may stay out after
// the probe that started it has had its answer.
class RunningLoop {
 public:
  RunningLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~RunningLoop() {
    work_.reset();
    thread_.join();
  }
  core::Status Probe(ReadinessCheck& check) {
    return asio::co_spawn(io_, check.Verdict(core::Context::Background()), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A probe waits for a check only a short while, but the check goes on: a dependency that
// answers after the wait is ready once its answer comes, as a busy store is for a
// restarted instance that has no traffic to vouch for it yet.
TEST(ReadinessCheck, LateAnswerAfterTheProbesWaitStillCounts) {
  std::promise<void> passedPromise;
  auto passed = passedPromise.get_future();
  core::Context lifetime = core::Context::Background().WithCancel();
  ReadinessCheck check(
      [](core::Context ctx) -> asio::awaitable<core::Status> {
        co_return co_await core::SleepUnder(ctx, std::chrono::milliseconds(300));
      },
      std::chrono::milliseconds(100), std::chrono::hours(1),
      [&](bool ok) {
        if (ok) passedPromise.set_value();
      },
      {}, lifetime, std::chrono::seconds(10));
  RunningLoop loop;
  const core::Status first = loop.Probe(check);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "no answer within 100ms");
  ASSERT_EQ(passed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the check was cut at the probe's wait";
  EXPECT_TRUE(loop.Probe(check).has_value());
}

// A dependency that stops answering still goes out after two counted failures: the
// probe's own wait, then a probe that finds the verdict stale and the same check still
// unanswered. Stopping the service abandons the check uncounted.
TEST(ReadinessCheck, CheckLeftUnansweredCountsAsFailuresAndFlips) {
  core::Context lifetime = core::Context::Background().WithCancel();
  std::atomic<int> calls{0}, passes{0}, failures{0};
  ReadinessCheck check(
      [&](core::Context ctx) -> asio::awaitable<core::Status> {
        if (calls++ == 0) co_return core::Ok();
        co_return co_await core::SleepUnder(ctx, std::chrono::hours(1));
      },
      std::chrono::milliseconds(100), std::chrono::milliseconds(50),
      [&](bool ok) { ++(ok ? passes : failures); }, {}, lifetime, std::chrono::minutes(1));
  {
    RunningLoop loop;
    ASSERT_TRUE(loop.Probe(check).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the fresh window
    EXPECT_TRUE(loop.Probe(check).has_value()) << "one unanswered wait is one failure";
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const core::Status out = loop.Probe(check);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text().rfind("no answer within ", 0), 0u) << out.error().Text();
    EXPECT_EQ(calls.load(), 2) << "no second check while one is out";
    lifetime.Cancel();
  }  // the loop ends once the abandoned check has
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(failures.load(), 2);
}

TEST(AdminController, MetricsAreTheRegistrysExposition) {
  auto registry = std::make_shared<metrics::Registry>(core::Loops());
  registry->AddCounter("t_total", "T.").Add(0, 0, 5);
  AdminDeps deps;
  deps.metrics = registry;
  AdminController controller(std::move(deps));
  FakeRequest req;
  Serve(controller, &AdminController::Metrics, req);
  EXPECT_EQ(req.status, 200);
  EXPECT_EQ(req.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(req.body, "# HELP t_total T.\n# TYPE t_total counter\nt_total 5\n");
}

}  // namespace
}  // namespace admin
