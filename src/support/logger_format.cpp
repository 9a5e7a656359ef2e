/*
 * Turns a LogRecord into the text of one log entry, as a JSON object or as a tab-separated line.
 * The helpers for caller and stack run first, and their results travel in the record as plain
 * strings, so the two layouts differ only in how they arrange and escape the same parts. Nothing
 * here keeps state between calls, which lets the logger format records outside its lock.
 */
#include "support/logger_format.hpp"

#include "support/json_writer.hpp"
#include "support/symbolizer.hpp"

#include <boost/stacktrace.hpp>

#include <charconv>
#include <ctime>
#include <vector>

namespace support {

std::string_view LevelName(Level level, bool upper) {
  switch (level) {
    case Level::kDebug:
      return upper ? "DEBUG" : "debug";
    case Level::kInfo:
      return upper ? "INFO" : "info";
    case Level::kWarn:
      return upper ? "WARN" : "warn";
    case Level::kError:
      return upper ? "ERROR" : "error";
    case Level::kDPanic:
      return upper ? "DPANIC" : "dpanic";
    case Level::kPanic:
      return upper ? "PANIC" : "panic";
    case Level::kFatal:
      return upper ? "FATAL" : "fatal";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can still
  // warn when a new level lacks its case.
  return upper ? "UNKNOWN" : "unknown";
}

std::string CallerText(const std::source_location& where) {
  std::string_view file = where.file_name();
  auto last = file.rfind('/');
  // Keeps what follows the second-last slash: "/a/src/support/x.cpp" becomes "support/x.cpp",
  // while "src/x.cpp" stays whole. The test for last > 0 keeps last - 1 from wrapping round.
  if (last != std::string_view::npos && last > 0) {
    auto before = file.rfind('/', last - 1);
    file.remove_prefix(before == std::string_view::npos ? 0 : before + 1);
  }
  std::string out(file);
  out += ':';
  out += std::to_string(where.line());
  return out;
}

namespace {

// Compares path endings because the directories before them depend on where the build ran. A frame
// with no known file doesn't match, so it ends the skipping in CaptureStack.
bool IsLoggerFrame(const std::string& file) {
  if (file.find("/boost/stacktrace/") != std::string::npos) return true;
  for (std::string_view own :
       {"support/logger.hpp", "support/logger.cpp", "support/logger_format.cpp"}) {
    if (file.size() >= own.size() && file.compare(file.size() - own.size(), own.size(), own) == 0)
      return true;
  }
  return false;
}

// Writes the members without braces: the JSON layout puts them directly into the record's object,
// the console layout wraps them in its own.
void AppendFields(std::string& out, const std::vector<Field>* fields, std::string_view colon,
                  std::string_view comma) {
  if (!fields) return;
  bool first = true;
  for (const auto& f : *fields) {
    if (!first) out += comma;
    first = false;
    AppendJsonString(out, f.key);
    out += colon;
    AppendJsonString(out, f.value);
  }
}

}  // namespace

std::string CaptureStack() {
  // Captured here, named by the process's one symbolizer: the trace's own names would
  // read the debug information into every thread that logs.
  const boost::stacktrace::stacktrace trace;
  std::vector<Frame> frames;
  frames.reserve(trace.size());
  for (const auto& f : trace) frames.push_back(Describe(f.address()));
  std::size_t begin = 0;
  while (begin < frames.size() && IsLoggerFrame(frames[begin].file)) ++begin;
  // With ten frames of which three are the logger's, frames 3 to 8 are printed. If all were
  // skipped, end equals begin and the text is empty.
  std::size_t end = frames.size() > begin ? frames.size() - 1 : begin;  // drop the outermost
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i != begin) out += '\n';
    out += frames[i].function.empty() ? "unknown" : frames[i].function;
    out += "\n\t";
    out += frames[i].file.empty() ? "unknown" : frames[i].file;
    out += ':';
    out += std::to_string(frames[i].line);
  }
  return out;
}

std::string FormatProductionRecord(const LogRecord& r) {
  // Seconds as the shortest decimal that reads back to the same double, never with an
  // exponent: std::to_chars in fixed notation without a precision gives exactly that.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.time.time_since_epoch()).count();
  // A double near 1.7e9 has steps of about 0.24 microseconds, so the last digits of the
  // nanoseconds are rounded.
  double ts = static_cast<double>(ns) / 1e9;
  char tsbuf[64];
  auto [end, ec] = std::to_chars(tsbuf, tsbuf + sizeof tsbuf, ts, std::chars_format::fixed);
  std::string out = "{\"level\":\"";
  out += LevelName(r.level, false);
  out += "\",\"ts\":";
  out.append(tsbuf, ec == std::errc() ? end : tsbuf);
  out += ",\"caller\":";
  AppendJsonString(out, r.caller);
  out += ",\"msg\":";
  AppendJsonString(out, r.msg);
  if (r.fields && !r.fields->empty()) {
    out += ',';
    AppendFields(out, r.fields, ":", ",");
  }
  if (!r.stack.empty()) {
    out += ",\"stacktrace\":";
    AppendJsonString(out, r.stack);
  }
  out += '}';
  return out;
}

std::string FormatDevelopmentRecord(const LogRecord& r) {
  std::time_t secs = std::chrono::system_clock::to_time_t(r.time);
  std::tm local{};
  // Fills a tm of our own, as threads may format at once and localtime would share one buffer
  // among them.
  localtime_r(&secs, &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()) %
            std::chrono::seconds(1);
  // The remainder takes the sign of the dividend, so a time before 1970 can give -1, which becomes
  // 999 and keeps the three-digit form.
  if (ms.count() < 0) ms += std::chrono::seconds(1);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // Copies the date out before buf is reused for the milliseconds and the offset.
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms.count()));
  out += buf;
  if (local.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    long off = local.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the division and remainder work on a positive number:
    // -12600 seconds gives "-0330".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  out += '\t';
  out += LevelName(r.level, true);
  out += '\t';
  out += r.caller;
  out += '\t';
  out += r.msg;
  if (r.fields && !r.fields->empty()) {
    out += "\t{";
    AppendFields(out, r.fields, ": ", ", ");
    out += '}';
  }
  if (!r.stack.empty()) {
    out += '\n';
    out += r.stack;
  }
  return out;
}

}  // namespace support
