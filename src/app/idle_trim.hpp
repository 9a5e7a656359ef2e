#pragma once
// Hands the allocator's free memory back to the system once the process goes quiet after
// a burst. glibc keeps what was freed in the middle of its per-thread heaps, and after a
// burst of uploads that is hundreds of MiB on a process that then idles: to an operator
// it reads as a leak. malloc_trim returns it, but walks every heap holding its lock, so
// it runs on a thread of its own and only when the process has gone quiet.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace app {

/// Decides, from the process's CPU time sampled once per period, when to trim: after
/// `quietPeriods` periods in a row each using less than `quietCpu` of CPU, provided a
/// period of work came since the last trim (an idle process is trimmed once, not every
/// period). A period counts as work when it used `quietCpu` or more, or when the work's
/// memory moved in it: requests that waited on a dependency at little CPU and then ended
/// gave back memory a trim is for, even after the last trim. Pure, so that the decision
/// can be checked without clocks.
class QuietWatch {
 public:
  QuietWatch(std::chrono::nanoseconds quietCpu, int quietPeriods)
      : quietCpu_(quietCpu), quietPeriods_(quietPeriods) {}
  /// The CPU time used during the period just ended, and whether the work's memory moved
  /// in it; true when it is time to trim.
  bool Sample(std::chrono::nanoseconds cpuUsed, bool memoryMoved = false);

 private:
  std::chrono::nanoseconds quietCpu_;
  int quietPeriods_;
  int quietInARow_ = 0;
  bool busySinceTrim_ = false;
};

/// Samples the process's CPU time every `period` on its own thread and calls `trim` when
/// a QuietWatch says so. Stops and joins at destruction. A process that never goes below
/// `quietCpu` keeps its free memory, which its work reuses anyway.
///
/// malloc_trim(0) over ~250 MiB of free memory in 18 heaps takes about 25 ms, each heap
/// locked in turn: a loop that allocates meanwhile may wait for one heap's part of it,
/// which is why it runs only once the process is quiet.
class IdleTrimmer {
 public:
  struct Options {
    std::chrono::milliseconds period{1000};
    std::chrono::nanoseconds quietCpu = std::chrono::milliseconds(20);
    int quietPeriods = 3;
    /// Memory the work holds now (bytes, or any level that moves with it); a period in
    /// which it changed is work. None: CPU time alone tells.
    std::function<std::size_t()> workMemory;
  };
  /// Without `trim`, malloc_trim(0).
  explicit IdleTrimmer(Options options, std::function<void()> trim = {});
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

 private:
  void Watch(Options options);

  std::function<void()> trim_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace app
