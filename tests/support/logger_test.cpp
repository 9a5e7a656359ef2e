/*
 * Checks the exact text the logger writes in its two modes, JSON lines in production and
 * tab-separated lines in development, and that of the plain line writers. Most tests lend the
 * temporary file of a Capture to a logger, log, and then read the whole file back as lines, after
 * joining the threads that wrote to it. The stack trace count instead runs a probe program,
 * because it concerns the first error records of a process and this one may have logged some
 * already.
 */
#include "support/logger.hpp"
#include "support/plain_line.hpp"
#include "testlib/process.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::Level;
using support::Logger;

// A logger writing to a temporary file, and the lines it wrote.
struct Capture {
  // Owned here and only lent to the loggers, so a Capture has to outlive their last write; the
  // tests declare it before the logger.
  std::FILE* file = std::tmpfile();
  ~Capture() { std::fclose(file); }
  std::shared_ptr<Logger> New(Logger::Mode mode) {
    auto l = Logger::New(mode, file);
    EXPECT_TRUE(l.has_value());
    return *l;
  }
  // Reads back all that was written so far. The flush is needed because C allows no read straight
  // after a write on the same stream, and the rewind because the position stands at the end.
  std::string Text() {
    std::fflush(file);
    std::rewind(file);
    std::string out;
    // ch is an int so that a byte 0xff stays distinct from EOF.
    for (int ch; (ch = std::fgetc(file)) != EOF;) out += static_cast<char>(ch);
    return out;
  }
  // Splits at newlines and leaves them out: "a\nb\n" gives "a" and "b", and empty text gives no
  // lines. The text must end in a newline, since each step moves to nl + 1.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = Text();
    for (std::size_t start = 0; start < text.size();) {
      auto nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
};

// A caller is written as the last directory, the file name and the line, such as
// support/logger_test.cpp:12.
std::string CallerAt(int line) {
  return "support/logger_test.cpp:" + std::to_string(line);
}

// at() throws when the key is missing, so an absent field fails the test instead of reading as
// empty.
std::string Str(const boost::json::object& o, const char* key) {
  return std::string(o.at(key).as_string());
}

// Boost.JSON objects keep the order of insertion, so comparing this list also checks the order of
// the fields in the record.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(LoggerProduction, RecordLayout) {
  Capture cap;
  auto log = cap.New(Logger::Mode::kProduction);
  // Must leave no line: the count of two below covers only the info and error records.
  log->Log(Level::kDebug, "hidden", {}, std::source_location::current());
  auto before = std::chrono::system_clock::now();
  // Keep this call directly above its __LINE__ line, which counts back exactly one; the other such
  // pairs need the same.
  log->Info("Application has stopped");
  int infoLine = __LINE__ - 1;
  // The quotes and the newline in the error text have to come out escaped, as a raw newline would
  // split the record into two lines.
  log->Error("Shutdown timed out", core::Error("context \"deadline\"\nexceeded"));
  int errorLine = __LINE__ - 1;

  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u) << cap.Text();

  auto info = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(Str(info, "level"), "info");
  EXPECT_EQ(Str(info, "caller"), CallerAt(infoLine));
  EXPECT_EQ(Str(info, "msg"), "Application has stopped");

  // ts: plain decimal seconds, the shortest text that reads back to the same number.
  std::smatch m;
  // Taken from the raw line, because a parsed number no longer shows how it was written.
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"("ts":([^,]*),)")));
  std::string ts = m[1];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d+(\.\d+)?)"))) << ts;
  double value = std::stod(ts);
  char shortest[64];
  auto end =
      std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::fixed).ptr;
  EXPECT_EQ(std::string(shortest, end), ts);
  double now = std::chrono::duration<double>(before.time_since_epoch()).count();
  EXPECT_NEAR(value, now, 5.0);

  auto err = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(Keys(err),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "error", "stacktrace"}));
  EXPECT_EQ(Str(err, "level"), "error");
  EXPECT_EQ(Str(err, "caller"), CallerAt(errorLine));
  EXPECT_EQ(Str(err, "error"), "context \"deadline\"\nexceeded");
  // The trace starts at the function that logged, not inside the logger.
  std::string trace(err.at("stacktrace").as_string());
  // A frame is a function name, a newline, a tab and file:line. Searching for the newline from the
  // first tab on skips the one after the name, so both parts of the first frame are kept.
  auto firstFrame = trace.substr(0, trace.find('\n', trace.find('\t')));
  EXPECT_NE(firstFrame.find("logger_test.cpp"), std::string::npos) << trace;
  EXPECT_EQ(firstFrame.find("support/logger.cpp"), std::string::npos) << trace;
  EXPECT_TRUE(std::regex_search(firstFrame, std::regex(R"(\n\t/.*:\d+$)"))) << firstFrame;
}

TEST(LoggerProduction, SamplesPerLevelAndMessage) {
  Capture cap;
  auto log = cap.New(Logger::Mode::kProduction);
  // Within one second: the first 100 pass, then every 100th (the 200th).
  for (int i = 0; i < 250; ++i) log->Info("same");
  log->Info("other");
  log->Log(Level::kWarn, "same", {}, std::source_location::current());
  auto lines = cap.Lines();
  // 100 + 1 of the 250 "same" records take indexes 0 to 100. "other" and the warning are counted
  // apart from them, so both pass, at 101 and 102.
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_NE(lines[101].find("\"msg\":\"other\""), std::string::npos);
  EXPECT_NE(lines[102].find("\"level\":\"warn\""), std::string::npos);
}

TEST(LoggerProduction, ConcurrentRecordsNeverInterleave) {
  Capture cap;
  auto log = cap.New(Logger::Mode::kProduction);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i)
        log->Log(Level::kWarn, "thread " + std::to_string(t) + " record " + std::to_string(i),
                 {{"error", std::string(300, 'x')}}, std::source_location::current());
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 400u);
  // Mixed records would show as a wrong line count or as a line that does not parse.
  for (const auto& line : lines) {
    boost::system::error_code ec;
    boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
  }
}

// The mappings of its executable that the first error records of a process add, logged
// from `threads` threads at once (first_traces_probe).
int MappingsAddedByFirstTraces(int threads) {
  testlib::Process probe({.binary = QUIZ_FIRST_TRACES_PROBE, .args = {std::to_string(threads)}});
  EXPECT_EQ(probe.Wait(std::chrono::seconds(60)), 0) << probe.Stderr();
  // atoi gives 0 for output without a number, which is why the test below first requires a figure
  // above 0.
  return std::atoi(probe.Stdout().c_str());
}

TEST(LoggerProduction, StackTracesOfManyThreadsReadTheDebugInformationOnce) {
  // Naming frames reads the executable's debug information into a view of its file; a
  // process keeps one, however many threads log and however their first records meet.
  const int one = MappingsAddedByFirstTraces(1);
  EXPECT_GT(one, 0);
  EXPECT_EQ(MappingsAddedByFirstTraces(16), one);
}

TEST(LoggerDevelopment, RecordLayout) {
  Capture cap;
  auto log = cap.New(Logger::Mode::kDevelopment);
  log->Log(Level::kDebug, "debug shows", {}, std::source_location::current());
  log->Log(Level::kWarn, "two fields", {{"a", "1"}, {"b", "q\""}}, std::source_location::current());
  log->Error("Failed to shutdown services gracefully", core::Error("boom"));
  int errorLine = __LINE__ - 1;

  auto lines = cap.Lines();
  ASSERT_GE(lines.size(), 4u) << cap.Text();
  // Groups: 1 time, 2 zone, 3 level, 4 caller, 5 message, 6 the optional tab with the fields, 7
  // the fields alone. Group 6 stays unmatched for a record without fields.
  std::regex record(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))\t([A-Z]+)\t([^\t]+)\t([^\t]+)(\t(.*))?)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, record)) << lines[0];
  EXPECT_EQ(m[3], "DEBUG");
  EXPECT_EQ(m[5], "debug shows");
  EXPECT_FALSE(m[6].matched);

  ASSERT_TRUE(std::regex_match(lines[1], m, record)) << lines[1];
  EXPECT_EQ(m[3], "WARN");
  EXPECT_EQ(m[7], R"({"a": "1", "b": "q\""})");

  ASSERT_TRUE(std::regex_match(lines[2], m, record)) << lines[2];
  EXPECT_EQ(m[3], "ERROR");
  EXPECT_EQ(m[4], CallerAt(errorLine));
  EXPECT_EQ(m[5], "Failed to shutdown services gracefully");
  EXPECT_EQ(m[7], R"({"error": "boom"})");
  // The stack trace follows: function name, then a tab, the file and the line.
  EXPECT_NE(lines[3].find("RecordLayout"), std::string::npos) << lines[3];
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\t.*logger_test\.cpp:\d+)"))) << lines[4];
}

TEST(LoggerDevelopment, ZoneOffset) {
  struct Case {
    const char* tz;
    const char* suffix;
  };
  // Copied into a string because setenv may invalidate the pointer; afterwards old only tells
  // whether TZ was set.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // POSIX TZ offsets count westward, so ABC-2 lies two hours east of UTC and is written +0200,
  // while ABC+5:30 gives -0530.
  for (auto c : {Case{"UTC0", "Z"}, Case{"ABC-2", "+0200"}, Case{"ABC+5:30", "-0530"}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    Capture cap;
    cap.New(Logger::Mode::kDevelopment)->Info("x");
    std::string line = cap.Lines().at(0);
    std::string stamp = line.substr(0, line.find('\t'));
    // Date, T and time with milliseconds take 10 + 1 + 12 = 23 characters, so the zone starts at
    // index 23.
    EXPECT_EQ(stamp.substr(23), c.suffix) << c.tz << ": " << line;
  }
  // An empty TZ is not the same as an unset one, so the variable is removed again if it was not
  // there before.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(PlainLines, Formats) {
  Capture cap;
  support::WritePlainLine(cap.file, "Failed to load config env: x");
  support::WriteFaultLine(cap.file, "boom");
  int faultLine = __LINE__ - 1;
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to load config env: x)")))
      << lines[0];
  // Unlike the plain line, a fault line has microseconds and its caller's file name, without the
  // directory, and line.
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} logger_test\.cpp:)" +
                 std::to_string(faultLine) + R"(: \[Error\] Recovered from a panic boom)")))
      << lines[1];
}

}  // namespace
