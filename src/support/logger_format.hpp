#pragma once
// The two record layouts of the structured logger, kept apart from its locking and
// sampling so that they can be checked line by line.

#include "support/logger.hpp"

#include <chrono>
#include <source_location>
#include <string>
#include <vector>

namespace support {

struct LogRecord {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string caller;  // "lastdir/file.cpp:line"
  std::string_view msg;
  const std::vector<Field>* fields = nullptr;
  std::string stack;  // empty when the record carries no stack trace
};

/// "debug", "info", ... ("DEBUG", "INFO", ... when `upper`).
std::string_view LevelName(Level level, bool upper);

/// The source file's last directory and name, a colon and the line.
std::string CallerText(const std::source_location& where);

/// The calling thread's stack from the first frame outside the logger, outermost frame
/// left out: "function\n\tfile:line" per frame, frames joined by "\n".
std::string CaptureStack();

/// One compact JSON object: level, ts, caller, msg, the fields, stacktrace. No newline.
std::string FormatProductionRecord(const LogRecord& r);

/// Tab-separated: local time, LEVEL, caller, message[, fields as JSON]; the stack on the
/// following lines. No final newline.
std::string FormatDevelopmentRecord(const LogRecord& r);

}  // namespace support
