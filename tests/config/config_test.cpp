/*
 * Checks config::LoadConfig from the outside: a test sets environment variables, in some cases
 * writes a .env file, loads, and compares the record or the whole error text. The environment and
 * the working directory belong to the whole process, so the LoadConfigTable fixture saves both,
 * clears the listed keys, moves to a fresh directory and puts everything back afterwards. Its Load
 * test runs the LoadCase table and also reads what was written to the diagnostic stream. The other
 * tables are looped over inside single tests, most of them through LoadWithSecret, which clears
 * the keys again before each load.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// SetUp saves and clears these, and TearDown clears them again before restoring the saved values.
// PUBLIC_ACCESS_SECRET_KEY is listed although no field compared here holds it: a .env case exports
// it into the process, and it must not survive that test.
const std::vector<std::string> kKeys = {"IS_PROD_LOG",
                                        "IS_PROD",
                                        "S3_ENDPOINT",
                                        "S3_ACCESS_KEY",
                                        "S3_SECRET_KEY",
                                        "CLIENT_HTTP_URL",
                                        "POSTGRES_URL",
                                        "PUBLIC_ACCESS_SECRET_KEY",
                                        "HTTP_FORM_MEMORY",
                                        "CORS_ALLOWED_ORIGINS",
                                        "HTTP_HEADER_TIMEOUT",
                                        "HTTP_BODY_TIMEOUT",
                                        "HTTP_IDLE_TIMEOUT",
                                        "HTTP_WRITE_TIMEOUT",
                                        "ADMIN_HTTP_URL",
                                        "POSTGRES_LOOKUP_TIMEOUT",
                                        "S3_CONTENT_TYPES",
                                        "S3_IMAGE_CACHE_CONTROL",
                                        "S3_CUSTOMIZATION_CACHE_CONTROL",
                                        "HTTP_DRAIN_PERIOD",
                                        "S3_STALL_TIMEOUT",
                                        "S3_OBJECT_TIMEOUT",
                                        "CORS_ALLOWED_HEADERS",
                                        "S3_PAYLOAD_SIGNING",
                                        "S3_CONTENT_MD5"};
const std::string kDefaultPostgres =
    "host=localhost port=35432 user=tolva dbname=tolva sslmode=disable";

// The record's fields as text, in order; booleans as "true"/"false", origins joined by "|".
using Fields = std::vector<std::string>;

// The positions are fixed: 0 LoggerProdMode, 1 IsProd, 2 S3Endpoint, 3 S3AccessKey, 4 S3SecretKey,
// 5 ClientHttpURL, 6 PostgresURL, 7 FormMemory, 8 the joined origins, 9 AdminHttpURL. Load builds
// its list in the same order and With replaces by index, so a new field has to be added in step in
// both lists. The secret is a parameter because it has no default; 268435456 is 256 MiB.
Fields Defaults(std::string secret) {
  return {"false",        "false",          "localhost:9001", "admin", std::move(secret),
          "0.0.0.0:1489", kDefaultPostgres, "268435456",      "",      ""};
}

// One row of the Load table, filled by position, so the order of the members matters to every row
// below.
struct LoadCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits, as
  // GoogleTest requires.
  const char* name;
  std::optional<std::string> dotenv;  // nothing: no .env file
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<Fields> want;  // nothing: the load fails with `error`
  std::string error;
  // Also true when a .env file exists but cannot be parsed: such a file is reported in the same
  // way as a missing one.
  bool noEnvLine = false;  // "No .env file found" written
  // Variables that must be in the process environment after the load, which shows what .env
  // exported and what it left alone.
  std::vector<std::pair<std::string, std::string>> envAfter;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of LoadCase; without
// it a failing case would be printed as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

// Runs each case in a fresh working directory with only the case's variables among the
// service's keys; the previous environment and directory come back afterwards.
class LoadConfigTable : public ::testing::TestWithParam<LoadCase> {
 protected:
  void SetUp() override {
    for (const auto& k : kKeys) {
      // Only variables that were set are saved, so TearDown can tell unset from empty. The value
      // is copied into the string before unsetenv, after which the pointer from getenv must not be
      // used.
      if (const char* v = std::getenv(k.c_str())) saved_.emplace_back(k, v);
      unsetenv(k.c_str());
    }
    oldDir_ = fs::current_path();
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test is named like "Load/MissingSecret"; left in, the slash would turn one
    // directory name into two levels.
    std::replace(test.begin(), test.end(), '/', '_');
    // The process id and the test's name keep test processes that run side by side out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("config-test-" + std::to_string(getpid()) + "-" + test);
    fs::create_directories(dir_);
    // The .env file is written and looked up by a relative path, so the working directory decides
    // which one a load sees.
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The directory is left before it is removed, since some systems refuse to delete the current
    // one and a deleted one would break later relative paths.
    fs::current_path(oldDir_);
    fs::remove_all(dir_);
    // A case or its .env may have set keys that were absent at the start. Restoring saved_ alone
    // would leave those behind, so all listed keys are cleared first.
    for (const auto& k : kKeys) unsetenv(k.c_str());
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  fs::path oldDir_, dir_;
};

TEST_P(LoadConfigTable, Load) {
  const auto& c = GetParam();
  // Binary mode writes the bytes of the case unchanged, line ends included. With no dotenv value
  // the file is not created at all, which differs from an empty file.
  if (c.dotenv) std::ofstream(".env", std::ios::binary) << *c.dotenv;
  for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);

  // An anonymous temporary file stands in for the stream that takes the diagnostics, so the test
  // can read back exactly what the load wrote.
  std::FILE* diag = std::tmpfile();
  ASSERT_NE(diag, nullptr);
  auto got = config::LoadConfig(diag);
  // The position is at the end after the load's writes. C also demands a repositioning or a flush
  // between writing and reading one stream.
  std::rewind(diag);
  std::string written;
  // ch is an int so that EOF stays distinct from a byte 0xff.
  for (int ch; (ch = std::fgetc(diag)) != EOF;) written += static_cast<char>(ch);
  std::fclose(diag);

  // The date takes 10 characters, the time 8, and a blank follows each: 20 in all before the
  // message. The size is asserted first because the fixed indexes below need it, and because a
  // second line would make the text longer.
  if (c.noEnvLine) {
    // "YYYY/MM/DD HH:MM:SS No .env file found\n", once.
    ASSERT_EQ(written.size(), 20 + std::string("No .env file found\n").size()) << written;
    EXPECT_EQ(written.substr(20), "No .env file found\n");
    // Index 4 is the first slash of the date; index 13 follows the two hour digits at 11 and 12.
    // The digits themselves depend on the clock and are not compared.
    EXPECT_EQ(written[4], '/');
    EXPECT_EQ(written[13], ':');
  } else {
    // A .env file that was read leaves the stream empty, even when a value from it then fails the
    // load: that failure is in the returned error only.
    EXPECT_EQ(written, "");
  }
  if (!c.want) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    // The record is turned into text in the order of Defaults, so a mismatch shows up as one
    // readable list.
    Fields fields = {b(got->LoggerProdMode),    b(got->IsProd),
                     got->S3Endpoint,           got->S3AccessKey,
                     got->S3SecretKey.Reveal(), got->ClientHttpURL,
                     got->PostgresURL,          std::to_string(got->FormMemory)};
    std::string origins;
    // The separator goes before each origin but the first, so an empty list gives an empty string,
    // the same text as the default.
    for (const auto& o : got->CorsAllowedOrigins) origins += (origins.empty() ? "" : "|") + o;
    fields.push_back(origins);
    fields.push_back(got->AdminHttpURL);
    EXPECT_EQ(fields, *c.want);
  }
  for (const auto& [k, v] : c.envAfter) {
    const char* now = std::getenv(k.c_str());
    ASSERT_NE(now, nullptr) << k;
    EXPECT_EQ(now, v) << k;
  }
}

// Takes and returns the list by value, so calls can be nested to change several fields:
// With(With(Defaults("s"), 0, "true"), 1, "true") turns on both booleans. The index is not checked
// and must be below 10.
Fields With(Fields f, std::size_t i, std::string v) {
  f[i] = std::move(v);
  return f;
}

// Kept without the "env: " prefix, which stands once at the front of the whole error; the failures
// after it are joined with "; ".
const std::string kParseProdLog =
    "parse error on field \"LoggerProdMode\" of type \"bool\": IS_PROD_LOG: parsing \"yes\": "
    "invalid syntax";

// Three rules run through these rows. Failures are gathered, not stopped at the first, and listed
// in a fixed order: the booleans, the secret, the form memory, then the list and header settings.
// Values are not trimmed, so "true " is no boolean. A .env file applies as a whole or not at all:
// a bad second line also loses the secret on the first. As for numbers, 18446744073709551616 is
// 2^64, one past the largest uint64, and in "max-age=1\r\n" the carriage return follows nine
// characters, hence byte 9, counted from zero.
INSTANTIATE_TEST_SUITE_P(
    Config, LoadConfigTable,
    ::testing::Values(
        LoadCase{"DefaultsWithoutDotenv",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}},
                 Defaults("s"),
                 "",
                 true},
        LoadCase{"EmptyValuesTakeDefaults",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"},
                  {"S3_ENDPOINT", ""},
                  {"CLIENT_HTTP_URL", ""},
                  {"IS_PROD_LOG", ""},
                  {"POSTGRES_URL", ""}},
                 Defaults("s"),
                 "",
                 true},
        LoadCase{"ValuesUsedAsTheyStand",
                 std::nullopt,
                 {{"S3_SECRET_KEY", " s "},
                  {"S3_ENDPOINT", " Host:1 "},
                  {"S3_ACCESS_KEY", "$X"},
                  {"CLIENT_HTTP_URL", "127.0.0.1:9"},
                  {"POSTGRES_URL", "host=db"}},
                 Fields{"false", "false", " Host:1 ", "$X", " s ", "127.0.0.1:9", "host=db",
                        "268435456", "", ""},
                 "",
                 true},
        LoadCase{"BooleanSpellings",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"IS_PROD_LOG", "TRUE"}, {"IS_PROD", "1"}},
                 With(With(Defaults("s"), 0, "true"), 1, "true"),
                 "",
                 true},
        LoadCase{"BooleanFalseSpelling",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"IS_PROD_LOG", "False"}, {"IS_PROD", "f"}},
                 Defaults("s"),
                 "",
                 true},
        LoadCase{"EmptySecretIsNoFailure",
                 std::nullopt,
                 {{"S3_SECRET_KEY", ""}},
                 Defaults(""),
                 "",
                 true},
        LoadCase{"MissingSecret",
                 std::nullopt,
                 {},
                 std::nullopt,
                 "env: required environment variable \"S3_SECRET_KEY\" is not set",
                 true},
        LoadCase{"BadBooleanAndMissingSecretInFieldOrder",
                 std::nullopt,
                 {{"IS_PROD_LOG", "yes"}},
                 std::nullopt,
                 "env: " + kParseProdLog +
                     "; required environment variable \"S3_SECRET_KEY\" is not set",
                 true},
        LoadCase{
            "BothBooleansBad",
            std::nullopt,
            {{"S3_SECRET_KEY", "s"}, {"IS_PROD_LOG", "yes"}, {"IS_PROD", "true "}},
            std::nullopt,
            "env: " + kParseProdLog +
                "; parse error on field \"IsProd\" of type \"bool\": IS_PROD: parsing \"true \": "
                "invalid syntax",
            true},
        LoadCase{"AdminListenerAddress",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"ADMIN_HTTP_URL", "127.0.0.1:9464"}},
                 With(Defaults("s"), 9, "127.0.0.1:9464"),
                 "",
                 true},
        LoadCase{"FormMemoryInBytes",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"HTTP_FORM_MEMORY", "8388608"}},
                 With(Defaults("s"), 7, "8388608"),
                 "",
                 true},
        LoadCase{"FormMemoryZero",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"HTTP_FORM_MEMORY", "0"}},
                 With(Defaults("s"), 7, "0"),
                 "",
                 true},
        LoadCase{"FormMemoryEmptyTakesTheDefault",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"HTTP_FORM_MEMORY", ""}},
                 Defaults("s"),
                 "",
                 true},
        LoadCase{"FormMemoryWithAUnitFailsAfterTheMissingSecret",
                 std::nullopt,
                 {{"HTTP_FORM_MEMORY", "256MiB"}},
                 std::nullopt,
                 "env: required environment variable \"S3_SECRET_KEY\" is not set; parse error "
                 "on field \"FormMemory\" (HTTP_FORM_MEMORY) of type \"uint64\": parsing "
                 "\"256MiB\": invalid syntax",
                 true},
        LoadCase{"FormMemoryNegative",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"HTTP_FORM_MEMORY", "-1"}},
                 std::nullopt,
                 "env: parse error on field \"FormMemory\" (HTTP_FORM_MEMORY) of type \"uint64\": "
                 "parsing \"-1\": "
                 "invalid syntax",
                 true},
        LoadCase{"FormMemoryPast64Bits",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"HTTP_FORM_MEMORY", "18446744073709551616"}},
                 std::nullopt,
                 "env: parse error on field \"FormMemory\" (HTTP_FORM_MEMORY) of type \"uint64\": "
                 "parsing "
                 "\"18446744073709551616\": value out of range",
                 true},
        LoadCase{
            "DotenvFillsAndExportsExtraKeys",
            "S3_SECRET_KEY=fromfile\nIS_PROD=T\nPUBLIC_ACCESS_SECRET_KEY=\"-----BEGIN\nKEY\"\n",
            {},
            With(Defaults("fromfile"), 1, "true"),
            "",
            false,
            {{"PUBLIC_ACCESS_SECRET_KEY", "-----BEGIN\nKEY"}}},
        LoadCase{"EnvironmentWinsOverDotenv",
                 "S3_SECRET_KEY=file\nCLIENT_HTTP_URL=1.2.3.4:5\nS3_ENDPOINT=file:1\n",
                 {{"S3_SECRET_KEY", "env"}, {"CLIENT_HTTP_URL", ""}},
                 With(Defaults("env"), 2, "file:1"),
                 "",
                 false,
                 {{"CLIENT_HTTP_URL", ""}}},
        LoadCase{"DotenvLastValueWins",
                 "S3_SECRET_KEY=a\nS3_SECRET_KEY=b\n",
                 {},
                 Defaults("b"),
                 "",
                 false},
        LoadCase{"BadDotenvAppliesNothing",
                 "S3_SECRET_KEY=file\nBAD-NAME=1\n",
                 {},
                 std::nullopt,
                 "env: required environment variable \"S3_SECRET_KEY\" is not set",
                 true},
        LoadCase{"UnclosedQuoteAppliesNothing",
                 "S3_ENDPOINT=x:1\nA=\"open\n",
                 {{"S3_SECRET_KEY", "s"}},
                 Defaults("s"),
                 "",
                 true},
        LoadCase{"AllowedOriginsListed",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"},
                  {"CORS_ALLOWED_ORIGINS", "http://127.0.0.1:8080, https://quiz.example"}},
                 With(Defaults("s"), 8, "http://127.0.0.1:8080|https://quiz.example"),
                 "",
                 true},
        LoadCase{"EmptyAllowedOriginsAllowNone",
                 std::nullopt,
                 {{"S3_SECRET_KEY", "s"}, {"CORS_ALLOWED_ORIGINS", ""}},
                 Defaults("s"),
                 "",
                 true},
        LoadCase{"MalformedOriginNamesTheKeyAfterEarlierFailures",
                 std::nullopt,
                 {{"IS_PROD_LOG", "yes"}, {"CORS_ALLOWED_ORIGINS", "https://quiz.example/"}},
                 std::nullopt,
                 "env: " + kParseProdLog +
                     "; required environment variable \"S3_SECRET_KEY\" is not set; malformed "
                     "origin list in \"CORS_ALLOWED_ORIGINS\": \"https://quiz.example/\" is not "
                     "an origin: an origin has no path, query, fragment or user name",
                 true},
        LoadCase{"BadObjectHeaderSettingsFailAfterEarlierFailures",
                 std::nullopt,
                 {{"IS_PROD_LOG", "yes"},
                  {"S3_CONTENT_TYPES", "sniff"},
                  {"S3_IMAGE_CACHE_CONTROL", "max-age=1\r\nX-Evil: 1"}},
                 std::nullopt,
                 "env: " + kParseProdLog +
                     "; required environment variable \"S3_SECRET_KEY\" is not set; invalid "
                     "S3_CONTENT_TYPES \"sniff\": want \"fixed\" or \"detect\"; invalid "
                     "S3_IMAGE_CACHE_CONTROL: a control character at byte 9",
                 true},
        LoadCase{
            "BadWireSettingsFailAfterEarlierFailures",
            std::nullopt,
            {{"IS_PROD_LOG", "yes"}, {"S3_PAYLOAD_SIGNING", "chunked"}, {"S3_CONTENT_MD5", "true"}},
            std::nullopt,
            "env: " + kParseProdLog +
                "; required environment variable \"S3_SECRET_KEY\" is not set; invalid "
                "S3_PAYLOAD_SIGNING \"chunked\": want \"auto\" or \"streaming\" or "
                "\"unsigned\" or \"signed\"; invalid S3_CONTENT_MD5 \"true\": want \"off\" "
                "or \"on\"",
            true},
        LoadCase{"BadBooleanFromDotenv",
                 "IS_PROD_LOG=yes\nS3_SECRET_KEY=s\n",
                 {},
                 std::nullopt,
                 "env: " + kParseProdLog,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// Loads with the secret and `env` set among the service's keys, nothing else.
core::Result<config::Config> LoadWithSecret(
    const std::vector<std::pair<std::string, std::string>>& env) {
  // Callers loop over many cases in one test, where SetUp runs only once, so each load starts by
  // clearing what the previous case set. Nothing is restored here; that is left to the fixture's
  // TearDown, so call this only from tests built on LoadConfigTable.
  for (const auto& k : kKeys) unsetenv(k.c_str());
  // Set before the case's own variables, so that the one value without a default does not fail the
  // load, and a case could still replace it.
  setenv("S3_SECRET_KEY", "s", 1);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  // Takes the line about the missing .env file, which these tests expect and do not look at.
  std::FILE* diag = std::tmpfile();
  auto got = config::LoadConfig(diag);
  std::fclose(diag);
  return got;
}

// The time limits of connections, of the quiz lookup and of the store's writes: durations
// with units, "0" for none, defaults when absent or empty; a bad value fails the load and
// names its variable.
struct DurationCase {
  const char* name;
  // The order of the pairs is free; some cases list variables in another order than the error
  // does, to show that the order of fields decides.
  std::vector<std::pair<std::string, std::string>> env;
  // header, body, idle, write, lookup, store stall, store object; empty: fails
  std::vector<std::chrono::milliseconds> want;
  // Compared only when want is empty.
  std::string error;
};

// Borrows the environment and directory handling of LoadConfigTable. Its tests use TEST_F and so
// have no parameter; they must not call GetParam.
class DurationTable : public LoadConfigTable {};

TEST_F(DurationTable, LimitsOfConnections) {
  using std::chrono::milliseconds;
  using namespace std::chrono_literals;
  // Parts with units add up: 1m30s is 60 + 30 = 90 seconds, and fractions are allowed, so 1.5s is
  // 1500 ms. Zero needs no unit, but 60 does. In the case of store limits without units,
  // S3_OBJECT_TIMEOUT is set first, yet the error names the stall limit first. 99999999999h has a
  // proper number and unit, so it gets the text "out of range" instead of "invalid duration".
  const std::vector<DurationCase> cases = {
      {"defaults", {}, {60s, 60s, 75s, 60s, 5s, 15s, 120s}, ""},
      {"empty values take the defaults",
       {{"HTTP_HEADER_TIMEOUT", ""}, {"HTTP_WRITE_TIMEOUT", ""}},
       {60s, 60s, 75s, 60s, 5s, 15s, 120s},
       ""},
      {"units and zero",
       {{"HTTP_HEADER_TIMEOUT", "500ms"},
        {"HTTP_BODY_TIMEOUT", "0"},
        {"HTTP_IDLE_TIMEOUT", "2m"},
        {"HTTP_WRITE_TIMEOUT", "1m30s"}},
       {500ms, 0ms, 120s, 90s, 5s, 15s, 120s},
       ""},
      {"fractions and hours",
       {{"HTTP_HEADER_TIMEOUT", "1.5s"}, {"HTTP_IDLE_TIMEOUT", "1h"}},
       {1500ms, 60s, 3600s, 60s, 5s, 15s, 120s},
       ""},
      {"lookup off", {{"POSTGRES_LOOKUP_TIMEOUT", "0"}}, {60s, 60s, 75s, 60s, 0ms, 15s, 120s}, ""},
      {"lookup in milliseconds",
       {{"POSTGRES_LOOKUP_TIMEOUT", "250ms"}},
       {60s, 60s, 75s, 60s, 250ms, 15s, 120s},
       ""},
      {"store limits off",
       {{"S3_STALL_TIMEOUT", "0"}, {"S3_OBJECT_TIMEOUT", "0"}},
       {60s, 60s, 75s, 60s, 5s, 0ms, 0ms},
       ""},
      {"store limits with units",
       {{"S3_STALL_TIMEOUT", "2.5s"}, {"S3_OBJECT_TIMEOUT", "5m"}},
       {60s, 60s, 75s, 60s, 5s, 2500ms, 300s},
       ""},
      {"store limits without units, in field order",
       {{"S3_OBJECT_TIMEOUT", "120"}, {"S3_STALL_TIMEOUT", "-15s"}},
       {},
       "env: parse error on field \"S3StallTimeout\" (S3_STALL_TIMEOUT) of type \"duration\": "
       "invalid duration \"-15s\"; parse error on field \"S3ObjectTimeout\" (S3_OBJECT_TIMEOUT) "
       "of type \"duration\": invalid duration \"120\""},
      {"lookup without a unit",
       {{"POSTGRES_LOOKUP_TIMEOUT", "5"}},
       {},
       "env: parse error on field \"PostgresLookupTimeout\" (POSTGRES_LOOKUP_TIMEOUT) of type "
       "\"duration\": invalid duration \"5\""},
      {"no unit",
       {{"HTTP_HEADER_TIMEOUT", "60"}},
       {},
       "env: parse error on field \"HTTPHeaderTimeout\" (HTTP_HEADER_TIMEOUT) of type "
       "\"duration\": invalid duration \"60\""},
      {"every bad one, in field order",
       {{"HTTP_BODY_TIMEOUT", "-1s"}, {"HTTP_IDLE_TIMEOUT", "1 s"}, {"HTTP_WRITE_TIMEOUT", "5d"}},
       {},
       "env: parse error on field \"HTTPBodyTimeout\" (HTTP_BODY_TIMEOUT) of type \"duration\": "
       "invalid duration \"-1s\"; parse error on field \"HTTPIdleTimeout\" (HTTP_IDLE_TIMEOUT) of "
       "type \"duration\": invalid duration \"1 s\"; parse error on field \"HTTPWriteTimeout\" "
       "(HTTP_WRITE_TIMEOUT) of type \"duration\": invalid duration \"5d\""},
      {"a unit alone, and a huge value",
       {{"HTTP_HEADER_TIMEOUT", "s"}, {"HTTP_BODY_TIMEOUT", "99999999999h"}},
       {},
       "env: parse error on field \"HTTPHeaderTimeout\" (HTTP_HEADER_TIMEOUT) of type "
       "\"duration\": invalid duration \"s\"; parse error on field \"HTTPBodyTimeout\" "
       "(HTTP_BODY_TIMEOUT) of type \"duration\": duration out of range \"99999999999h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadWithSecret(c.env);
    // An empty want marks a case that must fail. A loading case therefore has to list all seven
    // limits, even those it leaves at their defaults.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Brought to one unit and into the order of want, so a single comparison covers all seven. The
    // cast drops anything below a millisecond; no case here is that fine.
    const std::vector<milliseconds> limits = {
        std::chrono::duration_cast<milliseconds>(got->HTTPHeaderTimeout),
        std::chrono::duration_cast<milliseconds>(got->HTTPBodyTimeout),
        std::chrono::duration_cast<milliseconds>(got->HTTPIdleTimeout),
        std::chrono::duration_cast<milliseconds>(got->HTTPWriteTimeout),
        std::chrono::duration_cast<milliseconds>(got->PostgresLookupTimeout),
        std::chrono::duration_cast<milliseconds>(got->S3StallTimeout),
        std::chrono::duration_cast<milliseconds>(got->S3ObjectTimeout)};
    EXPECT_EQ(limits, c.want);
  }
}

// The headers stored with objects: the content types and the two Cache-Control values,
// absent by default; a bad value fails the load and names its variable.
struct ObjectHeaderCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  // What S3DetectContentTypes should be: true for "detect", false for "fixed", empty or unset.
  bool detect = false;
  std::string imageCacheControl, customizationCacheControl;
  std::string error;  // non-empty: the load fails with it
};

TEST_F(LoadConfigTable, ObjectHeaderSettings) {
  // Exactly as long as allowed, and accepted below; with one more "a" it is refused. That error
  // text spells out 1025 and 1024, so changing the constant also means changing the text.
  const std::string longest(config::kMaxCacheControl, 'a');
  // Positions in the errors count from zero. In "max-age=1,\tpublic" nine characters and a comma
  // come before the tab, so it is at byte 10; in "no-cache\x7f" the delete follows eight
  // characters, so it is at byte 8. The setting names match in lower case only: "Detect" is
  // refused.
  const std::vector<ObjectHeaderCase> cases = {
      {"defaults", {}, false, "", "", ""},
      {"empty values take the defaults",
       {{"S3_CONTENT_TYPES", ""}, {"S3_IMAGE_CACHE_CONTROL", ""}},
       false,
       "",
       "",
       ""},
      {"fixed", {{"S3_CONTENT_TYPES", "fixed"}}, false, "", "", ""},
      {"detect and both values",
       {{"S3_CONTENT_TYPES", "detect"},
        {"S3_IMAGE_CACHE_CONTROL", "public, max-age=31536000, immutable"},
        {"S3_CUSTOMIZATION_CACHE_CONTROL", "no-cache"}},
       true,
       "public, max-age=31536000, immutable",
       "no-cache",
       ""},
      {"the longest value", {{"S3_CUSTOMIZATION_CACHE_CONTROL", longest}}, false, "", longest, ""},
      {"a value in another case",
       {{"S3_CONTENT_TYPES", "Detect"}},
       false,
       "",
       "",
       "env: invalid S3_CONTENT_TYPES \"Detect\": want \"fixed\" or \"detect\""},
      {"one byte too long",
       {{"S3_CUSTOMIZATION_CACHE_CONTROL", longest + "a"}},
       false,
       "",
       "",
       "env: invalid S3_CUSTOMIZATION_CACHE_CONTROL: 1025 bytes, more than 1024"},
      {"a tab and a delete, in field order",
       {{"S3_IMAGE_CACHE_CONTROL", "max-age=1,\tpublic"},
        {"S3_CUSTOMIZATION_CACHE_CONTROL", "no-cache\x7f"}},
       false,
       "",
       "",
       "env: invalid S3_IMAGE_CACHE_CONTROL: a control character at byte 10; invalid "
       "S3_CUSTOMIZATION_CACHE_CONTROL: a control character at byte 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadWithSecret(c.env);
    // The error decides which way a case goes; in the failing rows the expected values before it
    // are fillers and are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->S3DetectContentTypes, c.detect);
    EXPECT_EQ(got->S3ImageCacheControl, c.imageCacheControl);
    EXPECT_EQ(got->S3CustomizationCacheControl, c.customizationCacheControl);
  }
}

// How object data goes on the wire: the chunked form over http by default, and every
// value of both settings read as itself.
TEST_F(LoadConfigTable, WireSettings) {
  using config::PayloadSigning;
  // The two settings are independent: Content-MD5 is off unless switched on, whatever the signing
  // mode. Empty strings count as unset and give the same result as the first row.
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    PayloadSigning signing;
    bool md5;
  } cases[] = {
      {{}, PayloadSigning::kAuto, false},
      {{{"S3_PAYLOAD_SIGNING", ""}, {"S3_CONTENT_MD5", ""}}, PayloadSigning::kAuto, false},
      {{{"S3_PAYLOAD_SIGNING", "auto"}, {"S3_CONTENT_MD5", "off"}}, PayloadSigning::kAuto, false},
      {{{"S3_PAYLOAD_SIGNING", "streaming"}}, PayloadSigning::kStreaming, false},
      {{{"S3_PAYLOAD_SIGNING", "unsigned"}, {"S3_CONTENT_MD5", "on"}},
       PayloadSigning::kUnsigned,
       true},
      {{{"S3_PAYLOAD_SIGNING", "signed"}}, PayloadSigning::kSigned, false},
  };
  for (const auto& c : cases) {
    // The first case has no variables, and front() on an empty vector is undefined, so it gets a
    // name of its own.
    SCOPED_TRACE(c.env.empty() ? "defaults" : c.env.front().second);
    auto got = LoadWithSecret(c.env);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->S3PayloadSigning, c.signing);
    EXPECT_EQ(got->S3ContentMd5, c.md5);
  }
}

// The drain period reads as the limits do; unset, it is 0: the stop begins at once.
TEST_F(DurationTable, DrainPeriod) {
  using namespace std::chrono_literals;
  const struct {
    // A pointer, because a string could not tell an unset variable from one set to nothing; both
    // must give 0.
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
    std::string error;  // empty: loads
  } cases[] = {
      {nullptr, 0s, ""},
      {"", 0s, ""},
      {"0", 0s, ""},
      {"15s", 15s, ""},
      {"1m30s", 90s, ""},
      {"15", 0s,
       "env: parse error on field \"HTTPDrainPeriod\" (HTTP_DRAIN_PERIOD) of type \"duration\": "
       "invalid duration \"15\""},
  };
  for (const auto& c : cases) {
    // Streaming a null pointer as text is not allowed, so the unset case is named here.
    SCOPED_TRACE(c.value ? c.value : "unset");
    // Each pass starts clean; otherwise the unset case would depend on its place in the table, as
    // it would see the value of an earlier row.
    for (const auto& k : kKeys) unsetenv(k.c_str());
    setenv("S3_SECRET_KEY", "s", 1);
    if (c.value) setenv("HTTP_DRAIN_PERIOD", c.value, 1);
    std::FILE* diag = std::tmpfile();
    auto got = config::LoadConfig(diag);
    std::fclose(diag);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Compared without a cast, so nothing is rounded away.
    EXPECT_EQ(got->HTTPDrainPeriod, c.want);
  }
}

// A directory named .env cannot be read: the same line as a missing file.
TEST_F(LoadConfigTable, UnreadableDotenvIsReportedAsMissing) {
  // The fixture has just moved to a fresh directory, so the name is free. The load must still
  // succeed, since the secret comes from the environment.
  fs::create_directory(".env");
  setenv("S3_SECRET_KEY", "s", 1);
  std::FILE* diag = std::tmpfile();
  auto got = config::LoadConfig(diag);
  EXPECT_TRUE(got.has_value());
  // There is no rewind here: the position after the load is the number of bytes written, so
  // anything above 0 means the load reported something.
  EXPECT_GT(std::ftell(diag), 0);
  std::fclose(diag);
}

// Listen addresses are checked when the configuration loads, so that a port past 65535
// fails start-up and names its variable instead of wrapping to another port; IPv6
// addresses go in brackets; port 0 asks the system for a free port. Host names are left
// to the listener, which resolves them.
TEST_F(LoadConfigTable, ListenAddresses) {
  struct Case {
    const char* client;
    const char* admin;
    const char* error;  // empty: loads, with both as written
  };
  // Wrapped to 16 bits, 99999 would become 99999 - 65536 = 34463, and 65536 would become 0, a free
  // port; both must be refused instead. "::1:1489" could be read as an address alone or as an
  // address and a port, which is why brackets are needed. A colon with nothing after it counts as
  // a missing port. An empty host and an empty admin address both load. When both addresses are
  // bad, the client's comes first in the error.
  const std::vector<Case> cases = {
      {"[::1]:1489", "[::]:9464", ""},
      {"127.0.0.1:0", "localhost:65535", ""},
      {":1489", "", ""},
      {"127.0.0.1:99999", "",
       "env: invalid CLIENT_HTTP_URL \"127.0.0.1:99999\": port 99999 is not a number from 0 to "
       "65535"},
      {"0.0.0.0:1489", "127.0.0.1:65536",
       "env: invalid ADMIN_HTTP_URL \"127.0.0.1:65536\": port 65536 is not a number from 0 to "
       "65535"},
      {"::1:1489", "",
       "env: invalid CLIENT_HTTP_URL \"::1:1489\": too many colons in address (an IPv6 address "
       "goes in brackets)"},
      {"[127.0.0.1]:1489", "",
       "env: invalid CLIENT_HTTP_URL \"[127.0.0.1]:1489\": address 127.0.0.1: not an IPv6 address"},
      {"0.0.0.0", "127.0.0.1:-1",
       "env: invalid CLIENT_HTTP_URL \"0.0.0.0\": missing port in address; invalid ADMIN_HTTP_URL "
       "\"127.0.0.1:-1\": port -1 is not a number from 0 to 65535"},
      {"0.0.0.0:", "127.0.0.1:http",
       "env: invalid CLIENT_HTTP_URL \"0.0.0.0:\": missing port in address; invalid ADMIN_HTTP_URL "
       "\"127.0.0.1:http\": port http is not a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.admin);
    auto got = LoadWithSecret({{"CLIENT_HTTP_URL", c.client}, {"ADMIN_HTTP_URL", c.admin}});
    // error is a C string, so its first character tells whether it is empty; comparing the pointer
    // with "" would compare addresses.
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      // The record keeps the text as written, brackets included; loading does not put it into
      // another form.
      EXPECT_EQ(got->ClientHttpURL, c.client);
      EXPECT_EQ(got->AdminHttpURL, c.admin);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// CORS_ALLOWED_HEADERS: field names as written, blanks around commas dropped; anything
// that is no field name fails the load and names the variable.
TEST_F(LoadConfigTable, AllowedHeaders) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
    const char* error;  // empty: loads
  };
  // Names keep their case and order: " X-A , x-b,Baggage " gives X-A, x-b, Baggage. Blanks are
  // dropped only at the ends of an entry, so "X A" is refused, and an empty entry between commas
  // is an error, although a wholly empty value is simply an empty list. "*" gets a text of its
  // own, which asks for the names.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"X-Editor-Build", {"X-Editor-Build"}, ""},
      {" X-A , x-b,Baggage ", {"X-A", "x-b", "Baggage"}, ""},
      {"X-A,,X-B",
       {},
       "env: malformed header list in \"CORS_ALLOWED_HEADERS\": an entry between commas is empty"},
      {"X A",
       {},
       "env: malformed header list in \"CORS_ALLOWED_HEADERS\": \"X A\" is not a header field "
       "name"},
      {"X-A: 1",
       {},
       "env: malformed header list in \"CORS_ALLOWED_HEADERS\": \"X-A: 1\" is not a header field "
       "name"},
      {"*",
       {},
       "env: malformed header list in \"CORS_ALLOWED_HEADERS\": \"*\" is no field name: name the "
       "fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = LoadWithSecret({{"CORS_ALLOWED_HEADERS", c.value}});
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->CorsAllowedHeaders, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// UPLOAD_RATE_LIMIT: "rate" (burst = rate) or "rate/burst", each 1 to 1000000; unset or
// empty is no limit, anything else fails the load and names the variable.
TEST_F(LoadConfigTable, UploadRateLimit) {
  struct Case {
    const char* value;
    // What a loading case must give; 0 and 0 stand for no limit. In rows that must fail they are
    // not compared.
    std::uint32_t perMinute, burst;
    bool loads;
  };
  // "60" gives 60 a minute with a burst of 60, and "60/10" lowers the burst to 10. Zero is refused
  // on either side, so no limit can be asked for only by leaving the value empty. 1000000 is the
  // last accepted number and 1000001 the first refused; 99999999999 does not even fit in 32 bits.
  // Signs, blanks and a second slash are refused as well.
  const std::vector<Case> cases = {
      {"", 0, 0, true},         {"60", 60, 60, true},
      {"60/10", 60, 10, true},  {"1/1000000", 1, 1000000, true},
      {"0", 0, 0, false},       {"60/0", 0, 0, false},
      {"60/", 0, 0, false},     {"/10", 0, 0, false},
      {"1000001", 0, 0, false}, {"99999999999", 0, 0, false},
      {" 60", 0, 0, false},     {"+60", 0, 0, false},
      {"60/10/1", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = LoadWithSecret({{"UPLOAD_RATE_LIMIT", c.value}});
    if (c.loads) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->UploadRateLimit.perMinute, c.perMinute);
      EXPECT_EQ(got->UploadRateLimit.burst, c.burst);
    } else {
      ASSERT_FALSE(got);
      // One text serves all refusals, with the value quoted as it was given, blanks included.
      EXPECT_EQ(got.error().Text(), "env: invalid UPLOAD_RATE_LIMIT \"" + std::string(c.value) +
                                        "\": want uploads per minute, optionally \"/\" and a "
                                        "burst, each 1 to 1000000");
    }
  }
}

}  // namespace
