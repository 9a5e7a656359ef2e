#pragma once
// The real servers the tests talk to are started by scripts/test, which names them in
// the environment (QUIZ_TEST_POSTGRES_URL, QUIZ_TEST_PGBOUNCER_URL, QUIZ_TEST_S3_*). A
// test that needs one skips itself where it is absent, so that a plain ctest run says
// what it left out instead of failing.
//
//   void SetUp() override { SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT"); ... }

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace testlib {

/// The value of the environment variable `name`; empty when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

/// The first of `names` that is not set (or set empty), or "" when every one is.
inline std::string FirstUnset(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (Env(name).empty()) return name;
  return "";
}

}  // namespace testlib

/// Skips the calling test (from its body or its fixture's SetUp) unless every one of the
/// named variables is set.
#define SKIP_WITHOUT_SERVERS(...)                                                       \
  do {                                                                                  \
    if (const std::string unset = ::testlib::FirstUnset({__VA_ARGS__}); !unset.empty()) \
      GTEST_SKIP() << unset << " is not set (run scripts/test)";                        \
  } while (0)
