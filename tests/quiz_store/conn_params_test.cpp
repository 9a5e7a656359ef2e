// Reading the connection string: both of PostgreSQL's forms, and the sslmode check
// that must happen before libpq sees the string.

#include "quiz_store/pg/conn_params.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

// Pairs keywords[i] with values[i], so values must be at least as long as keywords. A repeated
// keyword keeps just its last value, so a check for duplicates has to count p.keywords itself.
// Reading an absent keyword with [] yields "", which is why tests of absence use count().
std::map<std::string, std::string> AsMap(const quiz_store::pg::ConnParams& p) {
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i < p.keywords.size(); ++i) m[p.keywords[i]] = p.values[i];
  return m;
}

class ConnParamsTest : public ::testing::Test {
 protected:
  // The parser falls back on the environment, so a PGSSLMODE set in the developer's shell would
  // change what the cases below expect.
  void SetUp() override {
    for (const char* name : {"PGSSLMODE", "PGCLIENTENCODING", "PGCONNECT_TIMEOUT"})
      ::unsetenv(name);
  }
};

TEST_F(ConnParamsTest, SslModes) {
  struct Case {
    std::string conn;
    bool ok;
    std::string mode;
  };
  // A string without sslmode, even an empty one, comes back as require, which holds only because
  // SetUp has unset PGSSLMODE. The modes prefer and allow are refused in both forms, though libpq
  // knows them: either may end up on an unencrypted connection.
  const Case cases[] = {
      {"host=db sslmode=disable", true, "disable"},
      {"host=db sslmode=require", true, "require"},
      {"host=db sslmode=verify-ca", true, "verify-ca"},
      {"host=db sslmode=verify-full", true, "verify-full"},
      {"host=db", true, "require"},
      {"", true, "require"},
      {"postgres://u@db/x?sslmode=disable", true, "disable"},
      {"postgresql://u@db:5433/x", true, "require"},
      {"host=db sslmode=prefer", false, ""},
      {"host=db sslmode=allow", false, ""},
      {"host=db sslmode=junk", false, ""},
      {"postgres://u@db/x?sslmode=prefer", false, ""},
      {"postgresql://u@db/x?sslmode=allow", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto p = quiz_store::pg::ParseConnString(c.conn);
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().Text());
    if (c.ok) {
      EXPECT_EQ(AsMap(*p)["sslmode"], c.mode);
    } else {
      EXPECT_NE(p.error().Text().find("unsupported sslmode"), std::string::npos)
          << p.error().Text();
    }
  }
}

TEST_F(ConnParamsTest, EnvironmentFillsWhatTheStringOmits) {
  ::setenv("PGSSLMODE", "prefer", 1);
  // A mode from the environment passes through the same check as one in the string, so prefer is
  // refused here too. With the variable unchanged, sslmode=disable in the string wins.
  EXPECT_FALSE(quiz_store::pg::ParseConnString("host=db"));
  auto explicitMode = quiz_store::pg::ParseConnString("host=db sslmode=disable");
  ASSERT_TRUE(explicitMode);
  EXPECT_EQ(AsMap(*explicitMode)["sslmode"], "disable");
  ::setenv("PGSSLMODE", "verify-full", 1);
  auto fromEnv = quiz_store::pg::ParseConnString("host=db");
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(AsMap(*fromEnv)["sslmode"], "verify-full");
  ::unsetenv("PGSSLMODE");
}

TEST_F(ConnParamsTest, KeepsGivenKeywordsOnlyAndAsksForUtf8) {
  auto p = quiz_store::pg::ParseConnString(
      "postgresql://tolva:pw@127.0.0.1:6000/tolva?application_name=x");
  ASSERT_TRUE(p) << p.error().Text();
  auto m = AsMap(*p);
  EXPECT_EQ(m["host"], "127.0.0.1");
  EXPECT_EQ(m["port"], "6000");
  EXPECT_EQ(m["user"], "tolva");
  EXPECT_EQ(m["password"], "pw");
  EXPECT_EQ(m["dbname"], "tolva");
  EXPECT_EQ(m["application_name"], "x");
  EXPECT_EQ(m["client_encoding"], "UTF8");
  EXPECT_EQ(m.count("connect_timeout"), 0u);  // left to PG* variables and defaults

  // UTF8 is a default, not an override: an encoding the string names is kept.
  auto latin = quiz_store::pg::ParseConnString("host=db client_encoding=LATIN1");
  ASSERT_TRUE(latin);
  EXPECT_EQ(AsMap(*latin)["client_encoding"], "LATIN1");
}

TEST_F(ConnParamsTest, LivenessDefaultsUnlessTheStringSetsThem) {
  auto defaults = quiz_store::pg::ParseConnString("host=db");
  ASSERT_TRUE(defaults);
  auto m = AsMap(*defaults);
  EXPECT_EQ(m["keepalives_idle"], "30");
  EXPECT_EQ(m["keepalives_interval"], "10");
  EXPECT_EQ(m["keepalives_count"], "3");
  EXPECT_EQ(m["tcp_user_timeout"], "30000");

  // Defaults are filled in keyword by keyword: this string sets the idle time but not the count,
  // so keepalives_count still comes back as 3.
  auto given = quiz_store::pg::ParseConnString(
      "postgres://db/x?keepalives_idle=300&tcp_user_timeout=0&keepalives=0");
  ASSERT_TRUE(given);
  m = AsMap(*given);
  EXPECT_EQ(m["keepalives_idle"], "300");
  EXPECT_EQ(m["tcp_user_timeout"], "0");
  EXPECT_EQ(m["keepalives"], "0");
  EXPECT_EQ(m["keepalives_count"], "3");
  std::size_t idles = 0;
  // Each match adds 1. AsMap would hide a default added beside the given value, so the raw keyword
  // list is counted.
  for (const auto& k : given->keywords) idles += k == "keepalives_idle";
  EXPECT_EQ(idles, 1u);
}

// One second is raised to two, zero parses but leaves connectTimeout empty, and a word fails the
// whole parse. The last line therefore tests the result itself, the one before it the optional
// inside.
TEST_F(ConnParamsTest, ConnectTimeoutAsLibpqReadsIt) {
  EXPECT_EQ(quiz_store::pg::ParseConnString("connect_timeout=5")->connectTimeout,
            std::chrono::seconds(5));
  EXPECT_EQ(quiz_store::pg::ParseConnString("connect_timeout=1")->connectTimeout,
            std::chrono::seconds(2));
  EXPECT_FALSE(quiz_store::pg::ParseConnString("connect_timeout=0")->connectTimeout);
  EXPECT_FALSE(quiz_store::pg::ParseConnString("connect_timeout=soon"));
}

TEST_F(ConnParamsTest, PoolMaxConnsIsThePoolsAndNeverReachesLibpq) {
  struct Case {
    std::string conn;
    std::optional<std::size_t> max;
    std::string host, app;
  };
  // The third case holds pool_max_conns=9 inside a quoted application_name: it has to stay part of
  // that value and leave maxConns empty. Other cases put the setting first, last or between
  // parameters, and taking it out must leave its neighbours whole.
  const Case cases[] = {
      {"host=db pool_max_conns=8", 8, "db", ""},
      {"pool_max_conns = 3 host=db application_name='a b'", 3, "db", "a b"},
      {"application_name='x pool_max_conns=9' host=db", std::nullopt, "db", "x pool_max_conns=9"},
      {"host=db pool_max_conns='12' application_name=z", 12, "db", "z"},
      {"postgres://u@db/x?pool_max_conns=5", 5, "db", ""},
      {"postgresql://u@db/x?application_name=y&pool_max_conns=6&sslmode=disable", 6, "db", "y"},
      {"postgresql://u@db/x?application_name=y", std::nullopt, "db", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto p = quiz_store::pg::ParseConnString(c.conn);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->maxConns, c.max);
    auto m = AsMap(*p);
    EXPECT_EQ(m["host"], c.host);
    EXPECT_EQ(m["application_name"], c.app);
    EXPECT_EQ(m.count("pool_max_conns"), 0u);
  }
  for (std::string bad : {"pool_max_conns=0", "pool_max_conns=-1", "pool_max_conns=many",
                          "postgres://db/x?pool_max_conns=100001"}) {
    SCOPED_TRACE(bad);
    auto p = quiz_store::pg::ParseConnString(bad);
    ASSERT_FALSE(p);
    // The error has to name the setting, so a failure for some other reason does not pass.
    EXPECT_NE(p.error().Text().find("pool_max_conns"), std::string::npos) << p.error().Text();
  }
}

TEST_F(ConnParamsTest, QueryExecModeIsThePoolsAndNeverReachesLibpq) {
  using quiz_store::pg::QueryExecMode;
  struct Case {
    std::string conn;
    QueryExecMode mode;
  };
  // The two URIs swap the order of the pool's settings, so each is once the first parameter and
  // once the last.
  const Case cases[] = {
      {"host=db", QueryExecMode::kCacheStatement},
      {"host=db default_query_exec_mode=cache_statement", QueryExecMode::kCacheStatement},
      {"host=db default_query_exec_mode=exec pool_max_conns=4", QueryExecMode::kExec},
      {"default_query_exec_mode='exec' host=db", QueryExecMode::kExec},
      {"postgres://u@db/x?default_query_exec_mode=exec&pool_max_conns=4", QueryExecMode::kExec},
      {"postgresql://u@db/x?pool_max_conns=4&default_query_exec_mode=exec", QueryExecMode::kExec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    auto p = quiz_store::pg::ParseConnString(c.conn);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->execMode, c.mode);
    auto m = AsMap(*p);
    EXPECT_EQ(m["host"], "db");
    EXPECT_EQ(m.count("default_query_exec_mode"), 0u);
    EXPECT_EQ(m.count("pool_max_conns"), 0u);
  }
  // An empty value is an error, not a request for the default, and case matters: EXEC fails where
  // exec passes.
  for (std::string bad : {"default_query_exec_mode=simple_protocol", "default_query_exec_mode=",
                          "postgres://db/x?default_query_exec_mode=EXEC"}) {
    SCOPED_TRACE(bad);
    auto p = quiz_store::pg::ParseConnString(bad);
    ASSERT_FALSE(p);
    EXPECT_TRUE(
        p.error().Text().starts_with("invalid connection string: invalid "
                                     "default_query_exec_mode"))
        << p.error().Text();
  }
}

TEST_F(ConnParamsTest, MalformedStringsFailClearly) {
  // The length 8 is given because a string built from the literal alone would stop at the NUL and
  // become host=a, which is valid.
  for (const std::string& conn :
       std::vector<std::string>{"host", "host='unterminated", "nosuchkey=1",
                                "postgres://u@db/x?nosuch=1", std::string("host=a\0b", 8)}) {
    SCOPED_TRACE(conn);
    auto p = quiz_store::pg::ParseConnString(conn);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Text().starts_with("invalid connection string: ")) << p.error().Text();
  }
}

}  // namespace
