// The connection pool against a real server: its bound under load, cancellation of a
// running statement and of a queued borrower, connections the server ended, Close.

#include "dal/pg/pool.hpp"
#include "dal/sqlcgen/queries.hpp"
#include "io_threads.hpp"
#include "pg_test_db.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono;
using dal_test::UniqueId;
using dal_test::UniqueName;

// Gives each test a pool with its own application_name and schema. The name lets db_, a session
// outside the pool, count just this pool's backends in pg_stat_activity. Members are destroyed in
// reverse order, so io_, whose threads run the pool's coroutines, goes after queries_ and pool_.
class PoolTest : public dal_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base SetUp returns here as usual; without this check the statements below
    // would still run.
    if (IsSkipped()) return;
    app_ = UniqueName("pool");
    // A quiz table of this test's own, so that locking it stalls nobody else.
    schema_ = UniqueName("pool");
    db_->Exec("CREATE SCHEMA " + schema_);
    // LIKE copies columns, defaults, indexes and checks, but neither rows nor foreign keys, so the
    // row inserted next needs no account to refer to.
    db_->Exec("CREATE TABLE " + schema_ + ".quiz (LIKE public.quiz INCLUDING ALL)");
    db_->Exec("INSERT INTO " + schema_ + ".quiz (id, accountid) VALUES (1, 'a')");
  }
  void TearDown() override {
    // The pool closes first because DROP SCHEMA needs an exclusive lock on the table and would
    // wait for a session still using it.
    if (pool_) pool_->Close();
    if (db_) db_->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  void OpenPool(std::size_t maxConns) {
    // search_path makes an unqualified `quiz` resolve to this test's table rather than to
    // public.quiz.
    auto pool = dal::pg::Pool::New(
        io_.Loops(),
        url_ + " application_name=" + app_ + " options='-c search_path=" + schema_ + "'",
        {maxConns});
    ASSERT_TRUE(pool) << pool.error().Text();
    pool_ = *pool;
    queries_ = std::make_unique<sqlcgen::Queries>(*pool_);
  }
  // Returns at once while the lookup runs on the threads of io_, so a test can act while it is
  // blocked. It asks for the row that SetUp inserted.
  std::future<core::Result<sqlcgen::Quiz>> StartLookup(core::Context ctx) {
    return io_.Spawn(queries_->GetQuizById(std::move(ctx), {1, "a"}));
  }
  // Holds an exclusive lock on this test's quiz table from another session.
  std::unique_ptr<dal_test::TestDb> LockTable() {
    auto locker = std::make_unique<dal_test::TestDb>(url_);
    locker->Exec("BEGIN");
    // This mode conflicts even with a plain SELECT, so each lookup blocks on the server until the
    // locker's transaction ends.
    locker->Exec("LOCK TABLE " + schema_ + ".quiz IN ACCESS EXCLUSIVE MODE");
    return locker;
  }
  int WaitingOnLock() {
    return std::stoi(db_->Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                app_ + "' AND wait_event_type = 'Lock'"));
  }
  // A backend waiting for a lock still counts as active, so 0 means that its statement has ended,
  // not merely that it is blocked.
  int Active() {
    return std::stoi(db_->Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                                app_ + "' AND state = 'active'"));
  }

  dal_test::IoThreads io_;
  std::string app_, schema_;
  std::shared_ptr<dal::pg::Pool> pool_;
  std::unique_ptr<sqlcgen::Queries> queries_;
};

TEST_F(PoolTest, ConcurrentLookupsStayWithinTheMaximum) {
  OpenPool(3);
  std::atomic<bool> running{true};
  std::atomic<int> mostSeen{0};
  // Samples through a session of its own, alongside the lookups, until `running` is cleared.
  std::thread sampler([&] {
    dal_test::TestDb observer(url_);
    while (running) {
      int n = observer.Backends(app_);
      // Only this thread writes mostSeen, so the separate load and store lose no update.
      mostSeen = std::max(mostSeen.load(), n);
    }
  });
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<core::Result<sqlcgen::Quiz>>> lookups;
    // With 64 lookups and 3 connections, at least 61 cannot hold a connection at the same moment.
    for (int i = 0; i < 64; ++i) lookups.push_back(StartLookup(core::Context()));
    for (auto& f : lookups) {
      auto q = f.get();
      ASSERT_TRUE(q) << q.error().Text();
      EXPECT_EQ(q->ID, 1);
    }
  }
  running = false;
  sampler.join();
  // Shows that the sampler saw the pool at all; with no sighting the upper bound below would hold
  // without proving anything.
  EXPECT_GE(mostSeen.load(), 1);
  EXPECT_LE(mostSeen.load(), 3);
  auto stats = pool_->GetStats();
  EXPECT_LE(stats.open, 3u);
  // Every lookup has been answered, so no connection may still be lent out.
  EXPECT_EQ(stats.idle, stats.open);
  EXPECT_EQ(stats.waiting, 0u);
}

TEST_F(PoolTest, MaximumFromTheConnectionStringElseTheHardware) {
  OpenPool(0);
  // With 2 hardware threads this gives 4, with 16 it gives 16; hardware_concurrency may also
  // return 0, which again gives 4.
  EXPECT_EQ(pool_->MaxConns(), std::max<std::size_t>(4, std::thread::hardware_concurrency()));

  auto limited =
      dal::pg::Pool::New(io_.Loops(), url_ + " pool_max_conns=2 application_name=" + app_);
  ASSERT_TRUE(limited) << limited.error().Text();
  EXPECT_EQ((*limited)->MaxConns(), 2u);
  std::vector<std::future<core::Status>> pings;
  for (int i = 0; i < 16; ++i) pings.push_back(io_.Spawn((*limited)->Ping(core::Context())));
  for (auto& p : pings) EXPECT_TRUE(p.get());
  // Both pools share app_, so the bound of 2 covers the backends of the two together.
  EXPECT_LE(db_->Backends(app_), 2);
  (*limited)->Close();
}

// A cancellation and a deadline end the wait in different ways; both must reach the
// server.
TEST_F(PoolTest, EndingTheContextAbortsTheStatementOnTheServer) {
  OpenPool(2);
  ASSERT_TRUE(StartLookup(core::Context()).get());  // one idle connection to reuse
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancellation");
    auto locker = LockTable();
    // The timeout runs from here, so it must leave time for the lookup to reach the lock and for
    // WaitFor to see it there.
    core::Context ctx =
        byDeadline ? core::Context().WithTimeout(300ms) : core::Context().WithCancel();
    auto blocked = StartLookup(ctx);
    ASSERT_TRUE(testlib::WaitFor([&] { return WaitingOnLock() == 1; }));

    if (!byDeadline) ctx.Cancel();
    // Bounds the wait, so a context that fails to end the lookup fails the test instead of hanging
    // it in get().
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    auto q = blocked.get();
    ASSERT_FALSE(q);
    EXPECT_TRUE(
        q.error().Is(byDeadline ? core::ErrorKind::kDeadlineExceeded : core::ErrorKind::kCanceled))
        << q.error().Text();
    // The server stops waiting while the lock is still held: the cancel request reached
    // it; and the connection was dropped.
    EXPECT_TRUE(testlib::WaitFor([&] { return Active() == 0; }));
    EXPECT_TRUE(testlib::WaitFor([&] { return db_->Backends(app_) == 0; }));
    EXPECT_EQ(pool_->GetStats().open, 0u);

    locker->Exec("ROLLBACK");
    // Proves that the pool opens a fresh connection after dropping one, and leaves an idle
    // connection for the deadline round to reuse.
    auto after = StartLookup(core::Context()).get();
    EXPECT_TRUE(after) << after.error().Text();
  }
}

TEST_F(PoolTest, AnEndedContextRunsNothing) {
  OpenPool(2);
  core::Context ctx = core::Context().WithCancel();
  ctx.Cancel();
  auto q = StartLookup(ctx).get();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(core::ErrorKind::kCanceled)) << q.error().Text();
  // No connection was even opened for a context that had already ended.
  EXPECT_EQ(pool_->GetStats().open, 0u);
}

TEST_F(PoolTest, CancellingAQueuedBorrowerLeavesTheQueue) {
  OpenPool(1);
  auto locker = LockTable();
  auto holder = StartLookup(core::Context());
  // The holder must own the only connection before the next lookup starts; otherwise either of
  // them could be the one that queues.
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

  // The holder still has the connection, so this borrower also queues, and its deadline ends the
  // wait.
  auto deadline = StartLookup(core::Context().WithTimeout(50ms));
  auto late = deadline.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(core::ErrorKind::kDeadlineExceeded)) << late.error().Text();

  locker->Exec("ROLLBACK");
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(StartLookup(core::Context()).get());
  // The borrowers that gave up neither used up a slot nor caused a second connection.
  EXPECT_EQ(pool_->GetStats().open, 1u);
}

TEST_F(PoolTest, CloseWakesQueuedBorrowersAndClosesLentConnectionsOnReturn) {
  OpenPool(1);
  auto locker = LockTable();
  auto holder = StartLookup(core::Context());
  ASSERT_TRUE(testlib::WaitFor([&] { return WaitingOnLock() == 1; }));
  auto queued = StartLookup(core::Context());
  // Close must find one connection lent and one borrower queued, so both states are awaited first.
  ASSERT_TRUE(testlib::WaitFor([&] { return pool_->GetStats().waiting == 1; }));

  pool_->Close();
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  auto q = queued.get();
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(core::ErrorKind::kClosed)) << q.error().Text();

  locker->Exec("ROLLBACK");
  EXPECT_TRUE(holder.get());  // a statement already running completes
  // The connection was lent when Close ran, so it is closed on its return instead of becoming
  // idle.
  EXPECT_EQ(pool_->GetStats().open, 0u);
  EXPECT_TRUE(testlib::WaitFor([&] { return db_->Backends(app_) == 0; }));
}

TEST_F(PoolTest, ConnectionEndedByTheServerWhileIdleIsReplaced) {
  OpenPool(2);
  ASSERT_TRUE(StartLookup(core::Context()).get());
  db_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
            app_ + "'");
  // Waits until the backend is gone, so that the next lookup meets a connection that is already
  // dead.
  ASSERT_TRUE(testlib::WaitFor([&] { return db_->Backends(app_) == 0; }));
  auto q = StartLookup(core::Context()).get();
  EXPECT_TRUE(q) << q.error().Text();
  EXPECT_EQ(pool_->GetStats().open, 1u);
}

// Statements are prepared once per connection; a table changed underneath, or more
// statements than the connection keeps, must not show.
TEST_F(PoolTest, PreparedStatementsFollowTableChanges) {
  OpenPool(1);
  auto before = StartLookup(core::Context()).get();
  ASSERT_TRUE(before) << before.error().Text();
  // Changes both the type and the number of columns. PostgreSQL refuses to run a prepared
  // statement whose result columns have changed, so the pool has to get past that unnoticed.
  db_->Exec("ALTER TABLE " + schema_ + ".quiz ALTER name TYPE varchar(200), ADD extra int");
  db_->Exec("UPDATE " + schema_ + ".quiz SET name = 'renamed'");
  auto after = StartLookup(core::Context()).get();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Name, "renamed");

  // Each number makes a different SQL text and so a statement of its own; for i = 41 the query is
  // 1 + 41 and the value is 42.
  for (int i = 0; i < 100; ++i) {
    auto row = io_.Run(pool_->QueryRow(core::Context(), "SELECT $1::int + " + std::to_string(i),
                                       {sqlcgen::Param{"1", 0}}));
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Value(0), std::to_string(i + 1));
  }
  // The lookup was prepared before the hundred others and must still work, on the same single
  // connection.
  EXPECT_TRUE(StartLookup(core::Context()).get());
  EXPECT_EQ(db_->Backends(app_), 1);
}

TEST_F(PoolTest, StatementsAndTheirFailures) {
  OpenPool(1);
  auto changed =
      io_.Run(pool_->Exec(core::Context(), "UPDATE quiz SET name = $1 WHERE accountid = $2",
                          {sqlcgen::Param::Text("n"), sqlcgen::Param::Text("a")}));
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(*changed, 1);

  auto rows =
      io_.Run(pool_->Query(core::Context(), "SELECT g, NULL FROM generate_series(1, $1::int) g",
                           {sqlcgen::Param{"3", 0}}));
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Count(), 3);
  // The rows are 1, 2 and 3, so index 2 is the last. The second column is NULL, which reads as no
  // value, not as empty text.
  EXPECT_EQ((*rows)[2].Value(0), "3");
  EXPECT_FALSE((*rows)[2].Value(1));

  // For QueryRow an empty result is an error of its own kind, although the statement itself
  // succeeded.
  auto none = io_.Run(pool_->QueryRow(core::Context(), "SELECT 1 WHERE false", {}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(core::ErrorKind::kNoRows));

  EXPECT_TRUE(io_.Run(pool_->Prepare(core::Context(), "SELECT $1::int8", {20})));
  auto bad = io_.Run(pool_->Prepare(core::Context(), "SELECT * FROM nosuch", {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ERROR: relation \"nosuch\" does not exist (SQLSTATE 42P01)");

  auto wrongType =
      io_.Run(pool_->QueryRow(core::Context(), "SELECT $1::int8", {sqlcgen::Param::Text("12abc")}));
  ASSERT_FALSE(wrongType);
  // Matches the SQLSTATE alone, so the wording of the server's message does not matter.
  EXPECT_NE(wrongType.error().Text().find("SQLSTATE 22P02"), std::string::npos)
      << wrongType.error().Text();

  // A failed statement leaves the connection idle: it is kept, not replaced.
  EXPECT_EQ(pool_->GetStats().open, 1u);
  EXPECT_EQ(db_->Backends(app_), 1);

  // A connection left inside a transaction is not lent again.
  ASSERT_TRUE(io_.Run(pool_->Exec(core::Context(), "BEGIN", {})));
  // BEGIN succeeds but leaves its transaction open, so the pool closes the connection on return
  // and the count falls from 1 to 0.
  EXPECT_EQ(pool_->GetStats().open, 0u);
}

}  // namespace
