// The pool behind pgbouncer in transaction mode (scripts/lib/pgbouncer.sh): there a
// session's statements run on whichever server connection is free, so statements
// prepared per connection collide, and only the exec mode works.

#include "core/event_loops.hpp"
#include "pg_test_db.hpp"
#include "quiz_store/pg/pool.hpp"
#include "quiz_store/queries.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <vector>

namespace {

using quiz_store_test::UniqueId;
using quiz_store_test::UniqueName;

constexpr int kConcurrent = 50;
constexpr int kClientConns = 16;

class PoolerTest : public quiz_store_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    SKIP_WITHOUT_SERVERS("QUIZ_TEST_PGBOUNCER_URL");
    poolerUrl_ = testlib::Env("QUIZ_TEST_PGBOUNCER_URL");
    account_ = UniqueName("pooler");
    id_ = UniqueId();
    db_->Exec("INSERT INTO quiz (id, accountid) VALUES (" + std::to_string(id_) + ", '" + account_ +
              "')");
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  // Opens more client connections than the pooler has server connections (4), then runs
  // kConcurrent lookups at once, twice over.
  std::vector<core::Result<quiz_store::rows::Quiz>> LookupsThrough(const std::string& mode) {
    auto pool = quiz_store::pg::Pool::New(
        io_.Loops(), poolerUrl_ + " pool_max_conns=" + std::to_string(kClientConns) + mode);
    EXPECT_TRUE(pool) << pool.error().Text();
    if (!pool) return {};
    pool_ = *pool;
    // Each statement of these waits, already while it is parsed, for a table this session
    // keeps locked: so the pooler's server connections stay taken, and every client
    // connection stays in use until the pool has opened them all. (A statement that only
    // runs long would not do: in the cached mode it may fail at once, its name meeting a
    // server connection that lacks it or has it already.)
    const std::string held = UniqueName("pooler_held");
    db_->Exec("CREATE TABLE " + held + " ()");
    db_->Exec("BEGIN");
    db_->Exec("LOCK TABLE " + held + " IN ACCESS EXCLUSIVE MODE");
    std::vector<std::future<core::Result<std::int64_t>>> holding;
    for (int i = 0; i < kClientConns; ++i)
      holding.push_back(io_.Spawn(i % io_.Loops().Size(),
                                  pool_->Exec(core::Context(), "SELECT FROM " + held, {})));
    EXPECT_TRUE(testlib::WaitFor([&] {
      return pool_->GetStats().open == std::size_t{kClientConns};
    })) << "the pool must outnumber the server connections; open: "
        << pool_->GetStats().open;
    db_->Exec("COMMIT");
    for (auto& f : holding) f.get();  // in the cached mode these may collide
    db_->Exec("DROP TABLE " + held);

    quiz_store::Queries queries(*pool_);
    std::vector<core::Result<quiz_store::rows::Quiz>> results;
    for (int round = 0; round < 2; ++round) {
      std::vector<std::future<core::Result<quiz_store::rows::Quiz>>> running;
      for (int i = 0; i < kConcurrent; ++i)
        running.push_back(io_.Spawn(i % io_.Loops().Size(),
                                    queries.GetQuizById(core::Context(), {id_, account_})));
      for (auto& f : running) results.push_back(f.get());
    }
    return results;
  }

  core::EventLoops io_{4};
  std::string poolerUrl_, account_;
  std::int64_t id_ = 0;
  std::shared_ptr<quiz_store::pg::Pool> pool_;
};

TEST_F(PoolerTest, ExecModeLooksUpUnderConcurrency) {
  for (auto& q : LookupsThrough(" default_query_exec_mode=exec")) {
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(q->ID, id_);
  }
}

TEST_F(PoolerTest, CachedStatementsFailWithTheSettingToUse) {
  // Default and explicit: the same mode.
  for (const std::string mode : {"", " default_query_exec_mode=cache_statement"}) {
    SCOPED_TRACE(mode);
    int failed = 0;
    for (auto& q : LookupsThrough(mode)) {
      if (q) {
        EXPECT_EQ(q->ID, id_);
        continue;
      }
      ++failed;
      const std::string text = q.error().Text();
      EXPECT_TRUE(text.find("(SQLSTATE 42P05)") != std::string::npos ||
                  text.find("(SQLSTATE 26000)") != std::string::npos)
          << text;
      EXPECT_NE(text.find("set default_query_exec_mode=exec"), std::string::npos) << text;
    }
    // More client connections than server connections each prepare the same name:
    // some must meet a server connection that has it already.
    EXPECT_GT(failed, 0);
    pool_->Close();
    pool_.reset();
  }
}

}  // namespace
