#include "admin/admin_controller.hpp"

#include "fakes.hpp"
#include "metrics/registry.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace admin {
namespace {

namespace asio = boost::asio;
using quiz_files_test::FakeRequest;

using Handler = asio::awaitable<core::Status> (AdminController::*)(http::RequestContext&);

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
