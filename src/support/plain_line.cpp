/*
 * Assembles a complete line in memory, local timestamp first, then hands it to stdio in a single
 * call and flushes it. Both writers share the stamp and output helpers; the fault line adds
 * microseconds and the source position.
 */
#include "support/plain_line.hpp"

#include <chrono>
#include <ctime>
#include <string>

namespace support {
namespace {

// Local date and time as "YYYY/MM/DD HH:MM:SS", optionally with ".uuuuuu".
std::string LocalStamp(bool microseconds) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  std::string out(buf, n);
  if (microseconds) {
    // Keeps the part below one second, padded with zeros to six digits: 42 becomes ".000042".
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
              std::chrono::seconds(1);
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us.count()));
    out += buf;
  }
  return out;
}

// One fwrite for the whole line keeps lines from different threads from mixing within the stream.
void WriteWhole(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

void WritePlainLine(std::FILE* out, std::string_view text) {
  std::string line = LocalStamp(false);
  line += ' ';
  line += text;
  line += '\n';
  WriteWhole(out, line);
}

void WriteFaultLine(std::FILE* out, std::string_view description, std::source_location where) {
  std::string_view file = where.file_name();
  // A path without a slash is kept whole.
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = LocalStamp(true);
  line += ' ';
  line += file;
  line += ':';
  line += std::to_string(where.line());
  line += ": [Error] Recovered from a panic ";
  line += description;
  line += '\n';
  WriteWhole(out, line);
}

}  // namespace support
