// The runner's life cycle over fake components: the order of the shutdown steps, what
// is logged on each way out and what Run returns.
#include "app/runner.hpp"
#include "app/closer.hpp"
#include "support/logger.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Runs app::Run and app::CloserGroup against fakes and checks the outcome. Each Script row sets
// which step fails or stalls; the wire function, the store closer and FakeServer act on it and
// append their steps to one shared Events list. FakeServer cancels the stop signal itself once it
// is started, so a run needs no outside trigger to end. After Run returns, the test compares the
// event order, the log text, the returned status and the route listing with the row. A separate
// test checks closing order and error choice in CloserGroup.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so the caller can compare it while no lock is held.
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Needed because Start blocks until Shutdown is called, so the two must record from different
  // threads.
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct Script {
  const char* name;
  // When set, Start returns this at once and never cancels the signal, so Run has to begin the
  // stop on its own.
  std::optional<core::Error> startFailure;
  // Shutdown blocks until its context ends and returns that context's error; shutdownFailure is
  // then not looked at.
  bool shutdownWaitsForDeadline = false;
  std::optional<core::Error> shutdownFailure;
  std::optional<core::Error> storeFailure;
  bool wireFails = false;
  bool wireThrows = false;
  std::chrono::nanoseconds drainPeriod{0};  // HTTP_DRAIN_PERIOD
  bool secondSignal = false;                // the drain cut comes before the stop signal
  // What the run is expected to do.
  std::vector<std::string> wantEvents;
  std::vector<std::string> wantMessages;   // structured records, in order
  // Empty means Run must succeed.
  std::optional<std::string> wantFailure;  // Run's failure text
  // The raw log is searched for the fault line instead, and wantMessages is not compared.
  bool wantFaultLine = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in reports instead
// of the struct's raw bytes.
void PrintTo(const Script& s, std::ostream* os) {
  *os << s.name;
}

// Start serves until Shutdown; a stop signal arrives as soon as it serves.
class FakeServer final : public http::Server {
 public:
  FakeServer(const Script& s, Events& ev, core::Context signal) : s_(s), ev_(ev), signal_(signal) {}

  core::Status Start(std::string_view addr) override {
    ev_.Add("start " + std::string(addr));
    if (s_.startFailure) return *s_.startFailure;
    // Run holds its own copy of this context, so the cancel must be visible through every copy. It
    // comes before the wait, which would otherwise never end.
    signal_.Cancel();
    std::unique_lock lock(mu_);
    // The predicate covers a Shutdown that gets in before this wait: stopped_ is already true and
    // Start returns without sleeping.
    cv_.wait(lock, [&] { return stopped_; });
    return core::Ok();
  }
  // The runner serves with Start alone.
  core::Result<std::uint16_t> Listen(std::string_view) override {
    return core::Error("unexpected Listen");
  }
  core::Status Wait() override { return core::Ok(); }
  void ListRoutes(std::ostream& out) const override { out << "Registered routes:\n"; }
  std::uint16_t ListenPort() const override { return 0; }
  void BeginDraining() override { ev_.Add("drain server"); }
  core::Status Shutdown(core::Context ctx) override {
    ev_.Add("shutdown server");
    {
      // Setting the flag under the mutex keeps the wake-up from falling between Start's check and
      // its sleep. It also happens before the scripted outcomes below, so Start is released even
      // when Shutdown times out or fails.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (s_.shutdownWaitsForDeadline) {
      ctx.Wait();
      return *ctx.Err();
    }
    if (s_.shutdownFailure) return *s_.shutdownFailure;
    return core::Ok();
  }

 private:
  // Held by reference, as is the event list; both must outlive the server.
  const Script& s_;
  Events& ev_;
  core::Context signal_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

std::vector<std::string> Messages(const std::string& log) {
  // Development records: time, LEVEL, caller, message[, fields]; stack lines start with
  // a tab or carry no tab at all.
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    std::istringstream fields(line);
    for (std::string p; std::getline(fields, p, '\t');) parts.push_back(p);
    // A leading tab makes parts[0] empty, which drops a stack line. A record split into time,
    // INFO, caller and "Application has stopped" becomes "INFO Application has stopped"; fields
    // after the message are ignored.
    if (parts.size() >= 4 && !parts[0].empty()) out.push_back(parts[1] + " " + parts[3]);
  }
  return out;
}

class RunnerLifecycle : public ::testing::TestWithParam<Script> {};

TEST_P(RunnerLifecycle, Run) {
  const Script& s = GetParam();
  Events ev;
  core::Context signal = core::Context::Background().WithCancel();
  // Read back and closed below, so Run must leave it open.
  std::FILE* log = std::tmpfile();
  std::ostringstream routes;

  app::RunDeps deps;
  deps.logOut = log;
  deps.routesOut = &routes;
  deps.shutdownTimeout = 200ms;
  deps.ioThreads = 2;
  if (s.secondSignal) {
    deps.drainCut = core::Context::Background().WithCancel();
    // Cancelled before Run starts, so the drain finds the cut already made.
    deps.drainCut.Cancel();
  }
  deps.wire = [&](core::Context, const config::Config&, support::Logger& logger,
                  const core::Loops& loops) -> core::Result<wiring::Components> {
    EXPECT_EQ(loops.Size(), 2u);
    ev.Add("wire");
    if (s.wireThrows) throw std::runtime_error("wiring exploded");
    if (s.wireFails) {
      core::Error err("dial tcp: refused");
      // The wiring logs its own failure. The row expects this single record, so Run must neither
      // log it again nor report a normal stop.
      logger.Error("Error initializing dals", err);
      return err;
    }
    wiring::Components c;
    c.closeQuizStore = [&](core::Context) -> core::Status {
      ev.Add("close quiz store");
      if (s.storeFailure) return *s.storeFailure;
      return core::Ok();
    };
    return c;
  };
  deps.newServer = [&](http::ServerConfig cfg) -> std::unique_ptr<http::Server> {
    EXPECT_NE(cfg.Logger, nullptr);
    EXPECT_EQ(cfg.Loops.Size(), 2u);
    return std::make_unique<FakeServer>(s, ev, signal);
  };
  config::Config cfg;
  cfg.ClientHttpURL = "127.0.0.1:1";
  cfg.HTTPDrainPeriod = s.drainPeriod;

  auto st = app::Run(signal, cfg, std::move(deps));

  // Besides going back to the start, this is the repositioning C requires between writing a stream
  // and reading it.
  std::rewind(log);
  std::string text;
  // An int, so that EOF stays distinct from a 0xFF byte.
  for (int ch; (ch = std::fgetc(log)) != EOF;) text += static_cast<char>(ch);
  std::fclose(log);

  EXPECT_EQ(ev.All(), s.wantEvents);
  if (s.wantFaultLine) {
    EXPECT_NE(text.find(": [Error] Recovered from a panic wiring exploded\n"), std::string::npos)
        << text;
  } else {
    EXPECT_EQ(Messages(text), s.wantMessages) << text;
  }
  if (s.wantFailure) {
    // ASSERT stops the test here, since a success has no error to read below.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), *s.wantFailure);
  } else {
    // The streamed operand is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  }
  // A failed Start still counts as served: the routes are expected whenever wiring succeeded.
  bool served = !s.wireFails && !s.wireThrows;
  EXPECT_EQ(routes.str(), served ? "Registered routes:\n" : "");
}

// Also fits rows whose closers fail or time out, because each step is recorded on entry, before
// its outcome.
const std::vector<std::string> kOrderlyStop = {"wire", "start 127.0.0.1:1", "close quiz store",
                                               "shutdown server"};
const std::vector<std::string> kDrainedStop = {"wire", "start 127.0.0.1:1", "drain server",
                                               "close quiz store", "shutdown server"};

// Designated initializers must follow the field order of Script. Names become test names, so they
// must be unique and alphanumeric. A one-hour drainPeriod makes a wrongly taken drain show up as a
// hang.
INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerLifecycle,
    ::testing::Values(
        Script{.name = "StopSignal",
               .wantEvents = kOrderlyStop,
               .wantMessages = {"INFO Application has stopped"}},
        Script{.name = "ListenFailsStopsInOrderAndFails",
               .startFailure = core::Error("failed to listen: address already in use"),
               .wantEvents = kOrderlyStop,
               .wantMessages = {"ERROR HTTP server startup error", "INFO Application has stopped"},
               .wantFailure = "failed to listen: address already in use"},
        Script{.name = "DrainsForThePeriodThenStops",
               .drainPeriod = 20ms,
               .wantEvents = kDrainedStop,
               .wantMessages = {"INFO Draining before the stop", "INFO Application has stopped"}},
        // Were the cut not taken, the run would last the hour.
        Script{.name = "SecondSignalCutsTheDrainShort",
               .drainPeriod = 1h,
               .secondSignal = true,
               .wantEvents = kDrainedStop,
               .wantMessages = {"INFO Draining before the stop", "INFO Application has stopped"}},
        Script{.name = "ListenFailureStopsWithoutDraining",
               .startFailure = core::Error("failed to listen: address already in use"),
               .drainPeriod = 1h,
               .wantEvents = kOrderlyStop,
               .wantMessages = {"ERROR HTTP server startup error", "INFO Application has stopped"},
               .wantFailure = "failed to listen: address already in use"},
        Script{.name = "ShutdownTimesOut",
               .shutdownWaitsForDeadline = true,
               .wantEvents = kOrderlyStop,
               .wantMessages = {"ERROR Shutdown timed out"},
               .wantFailure = "context deadline exceeded"},
        Script{.name = "QuizStoreCloseFailsServerStillShutDown",
               .storeFailure = core::Error("pool: close failed"),
               .wantEvents = kOrderlyStop,
               .wantMessages = {"ERROR Failed to shutdown services gracefully"},
               .wantFailure = "pool: close failed"},
        Script{.name = "BothClosersFailQuizStoreFailureWins",
               .shutdownFailure = core::Error("listener: close failed"),
               .storeFailure = core::Error("pool: close failed"),
               .wantEvents = kOrderlyStop,
               .wantMessages = {"ERROR Failed to shutdown services gracefully"},
               .wantFailure = "pool: close failed"},
        Script{.name = "WiringFailsNothingServes",
               .wireFails = true,
               .wantEvents = {"wire"},
               .wantMessages = {"ERROR Error initializing dals"},
               .wantFailure = "dial tcp: refused"},
        Script{.name = "FaultIsCaughtAndFails",
               .wireThrows = true,
               .wantEvents = {"wire"},
               .wantFailure = "recovered from a panic: wiring exploded",
               .wantFaultLine = true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CloserGroup, ClosesInReverseAndReturnsFirstFailureMet) {
  std::vector<int> order;
  app::CloserGroup group = app::NewCloserGroup();
  EXPECT_TRUE(group.Call(core::Context::Background()).has_value());  // empty group
  // The id and fail flag are captured by value because they are parameters that are gone once the
  // factory returns; order outlives the group's calls.
  auto closer = [&order](int id, bool fail) {
    return [&order, id, fail](core::Context ctx) -> core::Status {
      order.push_back(id);
      // Checks that the deadline given to Call reaches every closer.
      EXPECT_TRUE(ctx.Deadline().has_value());
      if (fail) return core::Error("closer " + std::to_string(id));
      return core::Ok();
    };
  };
  group.Add(closer(1, true));
  // Mixes a shared CloserFunc with plain callables to show that both kinds keep their place in one
  // sequence.
  group.Add(std::make_shared<app::CloserFunc>(closer(2, false)));
  group.Add(closer(3, true));
  group.Add(closer(4, false));
  auto st = group.Call(core::Context::Background().WithTimeout(1s));
  EXPECT_EQ(order, (std::vector<int>{4, 3, 2, 1}));
  ASSERT_FALSE(st.has_value());
  // Closers 3 and 1 both fail. Going backwards, 3 is met first and its error is kept; 2 and 1
  // still run, and the error from 1 is dropped.
  EXPECT_EQ(st.error().Text(), "closer 3");
}

}  // namespace
