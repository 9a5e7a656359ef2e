#pragma once
// The load's printed result: the tables and the checks, each check PASS or FAIL.

#include "probe.hpp"
#include "stats.hpp"
#include "verify.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace load {

struct ServiceFigures {
  std::string name;  // "service", or the instance's name in a fleet
  FdCensus idleBefore, idleAfter;
  int tempEntriesAfter = 0;       // files left in its temporary directory
  bool settled = false;           // client connections and temporary files gone in time
  std::int64_t rssBeforeKiB = 0;  // idle, after the warm-up
  std::int64_t rssAfterKiB = 0;   // idle, after the run
  RssBreakdown memoryBefore, memoryAfter;
  std::optional<std::int64_t> trimmedBeforeKiB, trimmedAfterKiB;  // see RssAfterMallocTrim
  std::int64_t peakRssKiB = 0;                                    // during the run
  double cpuSeconds = 0;                                          // during the run
  int databasePoolBound = 0;      // connections the service's pool may keep open
  int storeIdleBound = 0;         // idle store connections it may keep: 64 per event loop
  bool ranThroughout = false;     // still running when the load had ended
  std::optional<int> exitStatus;  // of the orderly stop at the end (or of its crash)
};

struct DriverFigures {
  int threads = 0;
  double cpuSeconds = 0;  // during the run
};

/// A stretch of the run between two events (the whole run when nothing happens).
struct Phase {
  std::string name;
  double seconds = 0;
  Tally tally;
};

struct RunSummary {
  std::string store;
  double seconds = 0;
  int connections = 0;
  int slowConnections = 0;
  Tally tally;  // the whole run
  std::vector<Phase> phases;
  /// Objects stored under the uploading quizzes for requests not answered 200.
  StrayReport strays;
  VerifyReport verified;
  std::uint64_t expectedObjects = 0;
  std::optional<int> rejectedKeys;  // objects under the rejected requests' quiz
  std::string rejectedKeysError;
  std::vector<ServiceFigures> services;
  /// The service instances were started and stopped by someone else (a fleet behind a
  /// balancer): whether they ran throughout and stopped in order is theirs to tell.
  bool servicesExternal = false;
  DriverFigures driver;
  std::optional<double> storeCpuSeconds;  // during the run, when its processes are known
};

/// Prints the tables and the checks to standard output; true when every check passed.
bool PrintReport(RunSummary& s);

}  // namespace load
