// Splitting a connection string into one attempt per host, as libpq walks a host list.

#include "quiz_store/pg/host_attempts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using quiz_store::pg::HostAttempts;
using quiz_store::pg::ParseConnString;

// "label host hostaddr port target_session_attrs" of each attempt.
std::vector<std::string> Describe(const std::string& conn) {
  auto params = ParseConnString(conn);
  EXPECT_TRUE(params) << params.error().Text();
  if (!params) return {};
  std::vector<std::string> out;
  for (const auto& a : HostAttempts(std::make_shared<const quiz_store::pg::ConnParams>(*params))) {
    std::string line = a.label;
    for (const char* keyword : {"host", "hostaddr", "port", "target_session_attrs"}) {
      line += " ";
      for (std::size_t i = 0; i < a.params->keywords.size(); ++i)
        if (a.params->keywords[i] == keyword) line += a.params->values[i];
    }
    out.push_back(line);
  }
  return out;
}

TEST(HostAttempts, OneHostAtATimeInLibpqsOrder) {
  for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGTARGETSESSIONATTRS"})
    ::unsetenv(name);
  struct Case {
    std::string conn;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"host=a port=1", {" a  1 "}},
      {"host=a,b port=1,2 target_session_attrs=read-write",
       {"a:1 a  1 read-write", "b:2 b  2 read-write"}},
      {"host=a,b port=5432", {"a:5432 a  5432 ", "b:5432 b  5432 "}},
      {"host=a,b", {"a a   ", "b b   "}},
      {"hostaddr=10.0.0.1,10.0.0.2 port=1,2",
       {"10.0.0.1:1  10.0.0.1 1 ", "10.0.0.2:2  10.0.0.2 2 "}},
      {"postgresql://a:1,b:2/db?target_session_attrs=primary",
       {"a:1 a  1 primary", "b:2 b  2 primary"}},
      // Two passes: a standby anywhere first, then any server.
      {"host=a,b port=1,2 target_session_attrs=prefer-standby",
       {"a:1 a  1 standby", "b:2 b  2 standby", "a:1 a  1 any", "b:2 b  2 any"}},
      // Left to libpq whole: lists it refuses, or an entry that takes its default.
      {"host=a,b port=1,2,3", {" a,b  1,2,3 "}},
      {"host=a,b hostaddr=10.0.0.1", {" a,b 10.0.0.1  "}},
      {"host=a, port=1", {" a,  1 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conn);
    EXPECT_EQ(Describe(c.conn), c.want);
  }

  ::setenv("PGHOST", "a,b", 1);
  ::setenv("PGPORT", "1,2", 1);
  EXPECT_EQ(Describe("dbname=x"), (std::vector<std::string>{"a:1 a  1 ", "b:2 b  2 "}));
  ::unsetenv("PGHOST");
  ::unsetenv("PGPORT");
}

}  // namespace
