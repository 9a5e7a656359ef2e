// The connection pool against a real server, on one loop and on several: its bound under
// load, connections moving between loops, the order of queued borrowers, cancellation of
// a running statement and of a queued borrower, connections the server ended, Close.
// (A cancelled statement that never ends is in quiz_store_pg_test, beside the other
// server that never answers.)

#include "core/asio_context.hpp"
#include "core/event_loops.hpp"
#include "pg_test_db.hpp"
#include "quiz_store/pg/connection.hpp"
#include "quiz_store/pg/pool.hpp"
#include "quiz_store/queries.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using quiz_store_test::UniqueId;
using quiz_store_test::UniqueName;

// The parameter is the number of loops.
class PoolTest : public quiz_store_test::PgTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    app_ = UniqueName("pool");
    // A quiz table of this test's own, so that locking it stalls nobody else.
    schema_ = UniqueName("pool");
    db_->Exec("CREATE SCHEMA " + schema_);
    db_->Exec("CREATE TABLE " + schema_ + ".quiz (LIKE public.quiz INCLUDING ALL)");
    db_->Exec("INSERT INTO " + schema_ + ".quiz (id, accountid) VALUES (1, 'a')");
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    if (db_) db_->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  void OpenPool(std::size_t maxConns) {
    auto pool = quiz_store::pg::Pool::New(
        io_.Loops(),
        url_ + " application_name=" + app_ + " options='-c search_path=" + schema_ + "'",
        {maxConns});
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = *pool;
    queries_ = std::make_unique<quiz_store::Queries>(*pool_);
  }
  // Lookups start on the loops in turn.
  std::future<core::Result<quiz_store::rows::Quiz>> StartLookup(core::Context ctx) {
    return StartLookupOn(nextLoop_++, std::move(ctx));
  }
  std::future<core::Result<quiz_store::rows::Quiz>> StartLookupOn(std::size_t loop,
                                                                  core::Context ctx) {
    return io_.Spawn(loop, queries_->GetQuizById(std::move(ctx), {1, "a"}));
  }
  // Holds an exclusive lock on this test's quiz table from another session.
  std::unique_ptr<quiz_store_test::TestDb> LockTable() {
    auto locker = std::make_unique<quiz_store_test::TestDb>(url_);
    locker->Exec("BEGIN");
    locker->Exec("LOCK TABLE " + schema_ + ".quiz IN ACCESS EXCLUSIVE MODE");
    return locker;
  }
  int WaitingOnLock() {
    return std::stoi(db_->Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                app_ + "' AND wait_event_type = 'Lock'"));
  }
  int Active() {
    return std::stoi(db_->Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                app_ + "' AND state = 'active'"));
  }

  core::EventLoops io_{static_cast<unsigned>(GetParam())};
  std::size_t nextLoop_ = 0;
  std::string app_, schema_;
  std::shared_ptr<quiz_store::pg::Pool> pool_;
  std::unique_ptr<quiz_store::Queries> queries_;
};

TEST_P(PoolTest, ConcurrentLookupsStayWithinTheMaximum) {
  OpenPool(3);
  std::atomic<bool> running{true};
  std::atomic<int> mostSeen{0};
  std::atomic<std::size_t> mostCounted{0};
  std::thread sampler([&] {
    quiz_store_test::TestDb observer(url_);
    while (running) {
      int n = observer.Backends(app_);
      mostSeen = std::max(mostSeen.load(), n);
      mostCounted = std::max(mostCounted.load(), pool_->GetStats().open);
    }
  });
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<core::Result<quiz_store::rows::Quiz>>> lookups;
    for (int i = 0; i < 64; ++i) lookups.push_back(StartLookup(core::Context()));
    for (auto& f : lookups) {
      auto q = f.get();
      ASSERT_TRUE(q) << q.error().Text();
      EXPECT_EQ(q->ID, 1);
    }
  }
  running = false;
  sampler.join();
  EXPECT_GE(mostSeen.load(), 1);
  EXPECT_LE(mostSeen.load(), 3);
  EXPECT_LE(mostCounted.load(), 3u);
  // A connection may still be on its way to another loop's idle list.
  EXPECT_TRUE(testlib::WaitFor([&] {
    auto stats = pool_->GetStats();
    return stats.idle == stats.open;
  }));
  auto stats = pool_->GetStats();
  EXPECT_LE(stats.open, 3u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(db_->Backends(app_), static_cast<int>(stats.open));

  // Closing from this thread, none of the loops, closes the idle connections of them all.
  pool_->Close();
  EXPECT_EQ(pool_->GetStats().open, 0u);
  EXPECT_TRUE(testlib::WaitFor([&] { return db_->Backends(app_) == 0; }));
  auto closed = StartLookup(core::Context()).get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(core::ErrorKind::kClosed)) << closed.error().Text();
}

TEST_P(PoolTest, MaximumFromTheConnectionStringElseTheHardware) {
  OpenPool(0);
  EXPECT_EQ(pool_->MaxConns(), std::max<std::size_t>(4, std::thread::hardware_concurrency()));

  auto limited =
      quiz_store::pg::Pool::New(io_.Loops(), url_ + " pool_max_conns=2 application_name=" + app_);
  ASSERT_TRUE(limited) << limited.error().Text();
  EXPECT_EQ((*limited)->MaxConns(), 2u);
  std::vector<std::future<core::Status>> pings;
  for (int i = 0; i < 16; ++i) pings.push_back(io_.Spawn(i, (*limited)->Ping(core::Context())));
  for (auto& p : pings) EXPECT_TRUE(p.get());
  EXPECT_LE(db_->Backends(app_), 2);
  (*limited)->Close();
}

// A cancellation and a deadline end the wait in different ways, and so do a context of
// no loop and one of the statement's own loop (a served request's); each must reach the
// server.
TEST_P(PoolTest, EndingTheContextAbortsTheStatementOnTheServer) {
  OpenPool(2);
  ASSERT_TRUE(StartLookupOn(0, core::Context()).get());  // one idle connection to reuse
  const auto lookupLoop = std::make_shared<core::IoLoop>(io_.Loops().At(0));
  struct Ending {
    const char* name;
    bool byDeadline;
    std::function<core::Context()> make;  // made as the lookup starts: a deadline runs
  };
  const std::vector<Ending> endings = {
      {"cancellation", false, [] { return core::Context().WithCancel(); }},
      {"cancellation of a context of the lookup's loop", false,
       [&] { return core::Context::Background().WithCancelOn(lookupLoop); }},
      {"deadline", true, [] { return core::Context().WithTimeout(300ms); }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const bool byDeadline = ending.byDeadline;
    auto locker = LockTable();
    core::Context ctx = ending.make();
    auto blocked = StartLookupOn(0, ctx);
    ASSERT_TRUE(testlib::WaitFor([&] { return WaitingOnLock() == 1; }));

    if (!byDeadline) ctx.Cancel();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    auto q = blocked.get();
    ASSERT_FALSE(q);
    EXPECT_TRUE(
        q.error().Is(byDeadline ? core::ErrorKind::kDeadlineExceeded : core::ErrorKind::kCanceled))
        << q.error().Text();
    // The server stops waiting while the lock is still held: the cancel request reached
    // it; and the statement's end was read within the grace, so the connection is idle
    // in the pool again and serves the next lookup.
    EXPECT_TRUE(testlib::WaitFor([&] { return Active() == 0; }));
    EXPECT_TRUE(testlib::WaitFor([&] {
      const auto stats = pool_->GetStats();
      return stats.open == 1 && stats.idle == 1;
    }));
    EXPECT_EQ(db_->Backends(app_), 1);

    locker->Exec("ROLLBACK");
    auto after = StartLookupOn(0, core::Context()).get();
    EXPECT_TRUE(after) << after.error().Text();
    EXPECT_EQ(db_->Backends(app_), 1);
  }
}

// The deadlines of one loop's statements share a watch: one that comes later with an
// earlier deadline, one due after the first has gone, and one not yet due must each end
// at their own.
TEST_P(PoolTest, StatementsOnOneLoopEndEachAtItsOwnDeadline) {
  OpenPool(3);
  {
    // Three connections open and idle, so that the lookups below start in their order.
    auto locker = LockTable();
    std::vector<std::future<core::Result<quiz_store::rows::Quiz>>> warm;
    for (int i = 0; i < 3; ++i) warm.push_back(StartLookupOn(0, core::Context()));
    ASSERT_TRUE(testlib::WaitFor([&] { return WaitingOnLock() == 3; }));
    locker->Exec("ROLLBACK");
    for (auto& w : warm) ASSERT_TRUE(w.get());
  }
  auto locker = LockTable();
  const auto began = steady_clock::now();
  auto late = StartLookupOn(0, core::Context().WithTimeout(60s));
  auto first = StartLookupOn(0, core::Context().WithTimeout(300ms));
  auto second = StartLookupOn(0, core::Context().WithTimeout(600ms));
  for (auto* ended : {&first, &second}) {
    ASSERT_EQ(ended->wait_for(10s), std::future_status::ready);
    auto q = ended->get();
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().Is(core::ErrorKind::kDeadlineExceeded)) << q.error().Text();
  }
  EXPECT_GE(steady_clock::now() - began, 600ms);
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);

  locker->Exec("ROLLBACK");
  auto q = late.get();
  EXPECT_TRUE(q) << q.error().Text();
  // The two ended statements' connections settle and come back, as after any deadline.
  EXPECT_TRUE(testlib::WaitFor([&] {
    const auto stats = pool_->GetStats();
    return stats.open == 3 && stats.idle == 3;
  }));
}

TEST_P(PoolTest, AnEndedContextRunsNothing) {
  OpenPool(2);
  core::Context ctx = core::Context().WithCancel();
  ctx.Cancel();
  auto q = StartLookup(ctx).get();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(core::ErrorKind::kCanceled)) << q.error().Text();
  EXPECT_EQ(pool_->GetStats().open, 0u);
}

TEST_P(PoolTest, CancellingAQueuedBorrowerLeavesTheQueue) {
  OpenPool(1);
  auto locker = LockTable();
  auto holder = StartLookup(core::Context());
  ASSERT_TRUE(testlib::WaitFor([&] { return WaitingOnLock() == 1; }));

  core::Context ctx = core::Context().WithCancel();
  auto queued = StartLookup(ctx);
  ASSERT_TRUE(testlib::WaitFor([&] { return pool_->GetStats().waiting == 1; }));
  ctx.Cancel();
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  auto q = queued.get();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(core::ErrorKind::kCanceled)) << q.error().Text();
  EXPECT_EQ(pool_->GetStats().waiting, 0u);

  auto deadline = StartLookup(core::Context().WithTimeout(50ms));
  auto late = deadline.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(core::ErrorKind::kDeadlineExceeded)) << late.error().Text();

  locker->Exec("ROLLBACK");
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(StartLookup(core::Context()).get());
  EXPECT_EQ(pool_->GetStats().open, 1u);
}

TEST_P(PoolTest, CloseWakesQueuedBorrowersAndClosesLentConnectionsOnReturn) {
  OpenPool(1);
  auto locker = LockTable();
  auto holder = StartLookup(core::Context());
  ASSERT_TRUE(testlib::WaitFor([&] { return WaitingOnLock() == 1; }));
  auto queued = StartLookup(core::Context());
  ASSERT_TRUE(testlib::WaitFor([&] { return pool_->GetStats().waiting == 1; }));

  pool_->Close();
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  auto q = queued.get();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(core::ErrorKind::kClosed)) << q.error().Text();

  locker->Exec("ROLLBACK");
  EXPECT_TRUE(holder.get());  // a statement already running completes
  EXPECT_EQ(pool_->GetStats().open, 0u);
  EXPECT_TRUE(testlib::WaitFor([&] { return db_->Backends(app_) == 0; }));
}

TEST_P(PoolTest, ConnectionEndedByTheServerWhileIdleIsReplaced) {
  OpenPool(2);
  ASSERT_TRUE(StartLookupOn(0, core::Context()).get());
  db_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
            app_ + "'");
  ASSERT_TRUE(testlib::WaitFor([&] { return db_->Backends(app_) == 0; }));
  // A connection answered only just now is reused without the look; this one has sat.
  std::this_thread::sleep_for(quiz_store::pg::Connection::kRecentlyAnswered * 2);
  auto q = StartLookupOn(0, core::Context()).get();
  EXPECT_TRUE(q) << q.error().Text();
  EXPECT_EQ(pool_->GetStats().open, 1u);
}

// Statements are prepared once per connection; a table changed underneath, or more
// statements than the connection keeps, must not show.
TEST_P(PoolTest, PreparedStatementsFollowTableChanges) {
  OpenPool(1);
  auto before = StartLookup(core::Context()).get();
  ASSERT_TRUE(before) << before.error().Text();
  db_->Exec("ALTER TABLE " + schema_ + ".quiz ALTER name TYPE varchar(200), ADD extra int");
  db_->Exec("UPDATE " + schema_ + ".quiz SET name = 'renamed'");
  auto after = StartLookup(core::Context()).get();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Name, "renamed");

  for (int i = 0; i < 100; ++i) {
    auto row = io_.Run(i, pool_->QueryRow(core::Context(), "SELECT $1::int + " + std::to_string(i),
                                          {quiz_store::Param{"1", 0}}));
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Value(0), std::to_string(i + 1));
  }
  EXPECT_TRUE(StartLookup(core::Context()).get());
  EXPECT_EQ(db_->Backends(app_), 1);

  // One text with other parameter types is another statement: the value is read as
  // the type it comes with each time, never as the type of the first run.
  for (const auto& [param, want] : std::vector<std::pair<quiz_store::Param, std::string>>{
           {quiz_store::Param::Int8(7), "bigint 7"},
           {quiz_store::Param::Text("seven"), "text seven"},
           {quiz_store::Param::Int8(8), "bigint 8"}}) {
    auto row =
        io_.Run(pool_->QueryRow(core::Context(), "SELECT pg_typeof($1) || ' ' || $1", {param}));
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Value(0), want);
  }
}

// A text is one statement on a connection however it is handed over: fixed for the
// process's life, or the same words in a string of the caller's.
TEST_P(PoolTest, ATextIsPreparedOnceWhetherFixedOrOwned) {
  OpenPool(1);
  static constexpr char kText[] = "SELECT $1::int8 * 2";
  const auto fixed = quiz_store::SqlText::Fixed(kText);
  for (const auto& sql : {fixed, quiz_store::SqlText(std::string(kText)), fixed}) {
    auto row = io_.Run(pool_->QueryRow(core::Context(), sql, {quiz_store::Param::Int8(21)}));
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Value(0), "42");
  }
  auto prepared = io_.Run(pool_->QueryRow(
      core::Context(), "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
      {quiz_store::Param::Text(kText)}));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->Value(0), "1");
}

// Answers far longer than one read of the socket: libpq takes them in pieces, and each
// piece left in the socket is read without waiting for more to arrive (none would). The
// loop is held up while the server sends, so that the whole answer is waiting in the
// socket before the first read.
TEST_P(PoolTest, LongAnswersArriveWhole) {
  OpenPool(1);
  const core::Context ctx = core::Context().WithTimeout(seconds(20));
  for (const int bytes : {9000, 60000, 4 << 20}) {
    auto row = io_.Spawn(
        0, pool_->QueryRow(ctx, "SELECT repeat('x', $1::int)", {quiz_store::Param::Int8(bytes)}));
    boost::asio::post(io_.Loops().At(0), [] { std::this_thread::sleep_for(milliseconds(300)); });
    auto answer = row.get();
    ASSERT_TRUE(answer) << bytes << ": " << answer.error().Text();
    EXPECT_EQ(answer->Value(0)->size(), static_cast<std::size_t>(bytes));
  }
  auto rows =
      io_.Run(pool_->Query(ctx, "SELECT g, md5(g::text) FROM generate_series(1, 50000) g", {}));
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Count(), 50000);
  EXPECT_EQ((*rows)[49999].Value(0), "50000");
  // The connection is idle afterwards, and answers the next statement.
  EXPECT_TRUE(StartLookup(core::Context()).get());
  EXPECT_EQ(db_->Backends(app_), 1);
}

TEST_P(PoolTest, StatementsAndTheirFailures) {
  OpenPool(1);
  auto changed =
      io_.Run(pool_->Exec(core::Context(), "UPDATE quiz SET name = $1 WHERE accountid = $2",
                          {quiz_store::Param::Text("n"), quiz_store::Param::Text("a")}));
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(*changed, 1);

  auto rows =
      io_.Run(pool_->Query(core::Context(), "SELECT g, NULL FROM generate_series(1, $1::int) g",
                           {quiz_store::Param{"3", 0}}));
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Count(), 3);
  EXPECT_EQ((*rows)[2].Value(0), "3");
  EXPECT_FALSE((*rows)[2].Value(1));

  auto none = io_.Run(pool_->QueryRow(core::Context(), "SELECT 1 WHERE false", {}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(core::ErrorKind::kNoRows));

  EXPECT_TRUE(io_.Run(pool_->Prepare(core::Context(), "SELECT $1::int8", {20})));
  auto bad = io_.Run(pool_->Prepare(core::Context(), "SELECT * FROM nosuch", {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ERROR: relation \"nosuch\" does not exist (SQLSTATE 42P01)");

  auto wrongType = io_.Run(
      pool_->QueryRow(core::Context(), "SELECT $1::int8", {quiz_store::Param::Text("12abc")}));
  ASSERT_FALSE(wrongType);
  EXPECT_NE(wrongType.error().Text().find("SQLSTATE 22P02"), std::string::npos)
      << wrongType.error().Text();

  // A failed statement leaves the connection idle: it is kept, not replaced.
  EXPECT_EQ(pool_->GetStats().open, 1u);
  EXPECT_EQ(db_->Backends(app_), 1);

  // A connection left inside a transaction is not lent again.
  ASSERT_TRUE(io_.Run(pool_->Exec(core::Context(), "BEGIN", {})));
  EXPECT_EQ(pool_->GetStats().open, 0u);
}

std::string BackendPid(core::EventLoops& io, std::size_t loop, quiz_store::pg::Pool& pool) {
  auto row = io.Run(loop, pool.QueryRow(core::Context(), "SELECT pg_backend_pid()", {}));
  EXPECT_TRUE(row) << row.error().Text();
  return row ? std::string(row->Value(0).value_or("")) : "";
}

// At the maximum, a loop with no idle connection of its own is lent one that another loop
// keeps idle (the same server session, moved over) rather than waiting for a release
// that may never come.
TEST_P(PoolTest, ALoopWithoutIdleConnectionsBorrowsAnothersInsteadOfWaiting) {
  if (io_.Size() < 2) GTEST_SKIP() << "needs two loops";
  OpenPool(2);
  {
    auto locker = LockTable();  // both lookups need a connection of their own on loop 0
    auto first = StartLookupOn(0, core::Context());
    auto second = StartLookupOn(0, core::Context());
    ASSERT_TRUE(testlib::WaitFor([&] { return WaitingOnLock() == 2; }));
    locker->Exec("ROLLBACK");
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
  }
  ASSERT_EQ(pool_->GetStats().open, 2u);
  ASSERT_EQ(pool_->GetStats().idle, 2u);
  const std::string both = db_->Value(
      "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE application_name = '" + app_ +
      "'");

  auto pid = BackendPid(io_, 1, *pool_);
  EXPECT_NE(both.find(pid), std::string::npos) << pid << " not among " << both;
  EXPECT_EQ(db_->Backends(app_), 2);
  EXPECT_EQ(pool_->GetStats().open, 2u);
  // Borrowed both ways: loop 0 gets one back while loop 1 keeps one.
  auto onOne = StartLookupOn(1, core::Context());
  auto onZero = StartLookupOn(0, core::Context());
  EXPECT_TRUE(onOne.get());
  EXPECT_TRUE(onZero.get());
  EXPECT_EQ(db_->Backends(app_), 2);
}

// Borrowers queued at the maximum are served in the order they came, whatever loops they
// are on.
TEST_P(PoolTest, QueuedBorrowersAreServedInArrivalOrderAcrossLoops) {
  OpenPool(1);
  auto locker = LockTable();
  auto holder = StartLookupOn(0, core::Context());
  ASSERT_TRUE(testlib::WaitFor([&] { return WaitingOnLock() == 1; }));

  // When each was served is read off the server: with one connection its statements run
  // one after another, so the server's clock orders them as the pool handed it out (the
  // borrowers' own resumptions, on their loops, may interleave).
  std::mutex mu;
  std::vector<std::pair<std::string, int>> servedAt;
  auto borrower = [](quiz_store::pg::Pool& pool, int index, std::mutex& mu,
                     std::vector<std::pair<std::string, int>>& servedAt)
      -> boost::asio::awaitable<core::Status> {
    auto row = co_await pool.QueryRow(
        core::Context(), "SELECT to_char(clock_timestamp(), 'YYYYMMDDHH24MISSUS')", {});
    if (!row) co_return core::Status(row.error());
    std::lock_guard lock(mu);
    servedAt.emplace_back(std::string(row->Value(0).value_or("")), index);
    co_return core::Ok();
  };
  const std::size_t loops[] = {1, 3, 0, 2, 1, 1, 0, 3};
  std::vector<std::future<core::Status>> queued;
  for (std::size_t i = 0; i < std::size(loops); ++i) {
    queued.push_back(io_.Spawn(loops[i], borrower(*pool_, static_cast<int>(i), mu, servedAt)));
    ASSERT_TRUE(testlib::WaitFor([&] { return pool_->GetStats().waiting == i + 1; }));
  }
  locker->Exec("ROLLBACK");
  EXPECT_TRUE(holder.get());
  for (auto& q : queued) EXPECT_TRUE(q.get());
  std::sort(servedAt.begin(), servedAt.end());
  std::vector<int> served;
  for (const auto& [at, index] : servedAt) served.push_back(index);
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(pool_->GetStats().open, 1u);
}

// A coroutine on an executor that is none of the loops (here a plain io_context of the
// test's) is served on a loop and resumed on its own executor.
TEST_P(PoolTest, ACallerOnNoLoopIsServedOnOne) {
  OpenPool(2);
  boost::asio::io_context own;
  auto lookups = [](quiz_store::Queries& queries,
                    boost::asio::io_context& own) -> boost::asio::awaitable<int> {
    int found = 0;
    for (int i = 0; i < 4; ++i) {
      auto lookup = queries.GetQuizById(core::Context(), {1, "a"});
      auto q = co_await std::move(lookup);
      if (q && q->ID == 1 && own.get_executor().running_in_this_thread()) ++found;
    }
    co_return found;
  };
  auto done = boost::asio::co_spawn(own, lookups(*queries_, own), boost::asio::use_future);
  own.run();
  EXPECT_EQ(done.get(), 4);
  EXPECT_LE(pool_->GetStats().open, 2u);
}

INSTANTIATE_TEST_SUITE_P(Loops, PoolTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Loops"; });

}  // namespace
