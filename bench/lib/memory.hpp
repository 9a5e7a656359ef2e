#pragma once
// A process's resident memory as /proc/<pid>/status tells it, for the benchmarks that
// report it: now (VmRSS) and at its highest (VmHWM), and a reset of the highest so that
// a run's peak is that run's alone.

#include <cstdint>

#include <sys/types.h>
#include <unistd.h>

namespace benchlib {

/// KiB resident now; 0 when the process is gone.
std::int64_t RssKiB(pid_t pid = ::getpid());
/// KiB resident at the most since the start or the last ResetPeakRss; 0 when the process
/// is gone.
std::int64_t PeakRssKiB(pid_t pid = ::getpid());
/// Sets the peak to what is resident now; false when the kernel refuses.
bool ResetPeakRss(pid_t pid = ::getpid());

}  // namespace benchlib
