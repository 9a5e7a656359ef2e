#include "metrics/process_metrics.hpp"

#include "metrics/registry.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace metrics {
namespace {

struct StatFields {
  double cpuSeconds = 0;
  double startTicks = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
};

// /proc/self/stat: the command name is in parentheses and may hold spaces, so fields are
// counted from the last ')'. After it come state (field 3) ... utime (14), stime (15),
// starttime (22), vsize (23), rss in pages (24).
std::optional<StatFields> ReadStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  // Counting starts at 3 because the first two fields end at the parenthesis. A line that stops
  // before field 24 gives no result at all, not a partly filled one.
  for (int n = 3; rest >> field; ++n) {
    if (n == 14) utime = std::stod(field);
    if (n == 15) stime = std::stod(field);
    if (n == 22) start = std::stod(field);
    if (n == 23) vsize = std::stod(field);
    if (n == 24) {
      rss = std::stod(field);
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
      // With 100 ticks a second, a utime of 250 and an stime of 50 make 3 CPU seconds. Only rss is
      // counted in pages; vsize is in bytes already.
      return StatFields{(utime + stime) / ticks, start / ticks, vsize, rss * page};
    }
  }
  return std::nullopt;
}

std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    // Skips the rest of the line so that the next read starts at a key. The bound of 1048576
    // characters leaves room for very long lines.
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// Counts the entries, leaving out "." and "..". Opening the directory adds a descriptor that is
// listed too: with 0, 1 and 2 open it sees four entries and returns 3.
std::optional<double> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

void Write(TextWriter& out, std::string_view name, std::string_view help, Type type,
           std::optional<double> value) {
  // Returning before Family keeps a missing value from leaving a heading without a sample.
  if (!value) return;
  out.Family(name, help, type);
  out.Sample(name, {}, *value);
}

}  // namespace

void AddProcessMetrics(Registry& registry) {
  registry.AddCollector([](TextWriter& out) {
    std::optional<StatFields> stat;
    try {
      stat = ReadStat();
    } catch (const std::exception&) {  // a field that is not a number
    }
    const auto field = [&](double StatFields::*f) -> std::optional<double> {
      return stat ? std::optional<double>((*stat).*f) : std::nullopt;
    };
    Write(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          Type::kCounter, field(&StatFields::cpuSeconds));
    Write(out, "process_open_fds", "Number of open file descriptors.", Type::kGauge,
          OpenDescriptors());
    rlimit lim{};
    std::optional<double> maxFds;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      maxFds = static_cast<double>(lim.rlim_cur);
    Write(out, "process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, maxFds);
    Write(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
          field(&StatFields::virtualBytes));
    Write(out, "process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge,
          field(&StatFields::residentBytes));
    std::optional<double> started;
    if (const auto boot = BootTime(); boot && stat) started = *boot + stat->startTicks;
    Write(out, "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", Type::kGauge, started);
  });
}

}  // namespace metrics
