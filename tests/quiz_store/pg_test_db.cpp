/*
 * Runs SQL for the tests over one blocking libpq session, opened in the constructor and finished
 * in the destructor. Failures are recorded with ADD_FAILURE, which does not stop the calling code.
 */
#include "pg_test_db.hpp"

#include "testlib/servers.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quiz_store_test {

std::optional<std::string> TestUrl() {
  std::string url = testlib::Env("QUIZ_TEST_POSTGRES_URL");
  if (url.empty()) return std::nullopt;
  return url;
}

std::int64_t UniqueId() {
  static std::mt19937_64 gen{std::random_device{}()};
  // The shift leaves 62 bits, so the result lies between 1 and 2^62: positive, and within int64.
  return static_cast<std::int64_t>(gen() >> 2) + 1;
}

std::string UniqueName(std::string_view prefix) {
  return std::string(prefix) + "_" + std::to_string(UniqueId());
}

TestDb::TestDb(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "test session: " << PQerrorMessage(conn_);
  // Replaces libpq's default processor, which would print server notices to stderr among the test
  // output.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

TestDb::~TestDb() {
  PQfinish(conn_);
}

void TestDb::Exec(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  // The caller owns the result even when the statement failed, and the error text lives inside it,
  // so it is cleared last.
  PQclear(r);
}

std::string TestDb::Value(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  std::string value;
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  } else if (PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) {
    value = PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  return value;
}

int TestDb::Backends(const std::string& applicationName) {
  return std::stoi(Value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                         applicationName + "'"));
}

}  // namespace quiz_store_test
