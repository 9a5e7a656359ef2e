#pragma once
// A process's CPU time as /proc/<pid>/stat tells it (user and system, every thread), for
// the benchmarks that show another party's cost beside their own: the store's, the
// service's.

#include <sys/types.h>

namespace benchlib {

/// Seconds of CPU the process has used so far; 0 when it is gone.
double CpuSeconds(pid_t pid);

}  // namespace benchlib
