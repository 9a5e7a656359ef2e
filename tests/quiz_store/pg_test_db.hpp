#pragma once
// The throwaway PostgreSQL server of scripts/lib/postgres.sh, seen from the tests: its
// address, a plain synchronous session for arranging rows, and unique names so that
// tests running side by side never share a row, schema or application name.

#include "testlib/servers.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quiz_store_test {

/// QUIZ_TEST_POSTGRES_URL, or nothing when no server was started.
std::optional<std::string> TestUrl();

std::int64_t UniqueId();
std::string UniqueName(std::string_view prefix);

class TestDb {
 public:
  explicit TestDb(const std::string& url);
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  /// Runs `sql`; a failure fails the test.
  void Exec(const std::string& sql);
  /// The first value of the first row of `sql` ("" when NULL or no row).
  std::string Value(const std::string& sql);
  /// The number of server connections carrying `applicationName`.
  int Backends(const std::string& applicationName);

 private:
  PGconn* conn_;
};

/// Skips the test without a server; otherwise gives it the address and a session.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SERVERS("QUIZ_TEST_POSTGRES_URL");
    url_ = *TestUrl();
    db_ = std::make_unique<TestDb>(url_);
  }

  std::string url_;
  std::unique_ptr<TestDb> db_;
};

}  // namespace quiz_store_test
