#pragma once
// The service's structured logger: one per process, shared by every thread; writes
// are serialized. Production mode writes JSON lines (info and above, sampled);
// development mode writes tab-separated console lines (debug and above). Records at
// error and above carry a stack trace. The caller is the site of the logging call.

#include "core/error.hpp"

#include <cstdio>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace support {

enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

/// A named field of a record; the service only ever logs the failure under "error".
struct Field {
  std::string key;
  std::string value;
};

class Logger {
 public:
  enum class Mode { kProduction, kDevelopment };

  /// Whether production mode drops records past a rate (see logger.cpp). A log whose
  /// every record counts, as an access log's, is written unsampled.
  enum class Sampling { kSampled, kUnsampled };

  /// A logger writing to `out` (standard error in the service).
  static core::Result<std::shared_ptr<Logger>> New(Mode mode, std::FILE* out = stderr,
                                                   Sampling sampling = Sampling::kSampled);
  virtual ~Logger() = default;

  virtual void Log(Level level, std::string_view msg, std::vector<Field> fields,
                   std::source_location where) = 0;

  void Info(std::string_view msg, std::source_location where = std::source_location::current()) {
    Log(Level::kInfo, msg, {}, where);
  }
  /// An error record with the failure's text under "error".
  void Error(std::string_view msg, const core::Error& err,
             std::source_location where = std::source_location::current()) {
    Log(Level::kError, msg, {{"error", err.Text()}}, where);
  }
};

}  // namespace support
