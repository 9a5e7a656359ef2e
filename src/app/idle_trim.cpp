/*
 * A background thread samples process CPU time and a memory level once per period, and feeds the
 * differences to QuietWatch, which decides when a trim is due. The destructor wakes that thread
 * through the condition variable and joins it.
 */
#include "app/idle_trim.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace app {
namespace {

std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

bool QuietWatch::Sample(std::chrono::nanoseconds cpuUsed, bool memoryMoved) {
  if (cpuUsed >= quietCpu_ || memoryMoved) {
    busySinceTrim_ = true;
    quietInARow_ = 0;
    return false;
  }
  // Quiet periods count only after work. With quietPeriods 3, a busy period then three quiet ones
  // give counts 1, 2 and 3, and the third returns true; further quiet ones return false until work
  // comes again.
  if (!busySinceTrim_ || ++quietInARow_ < quietPeriods_) return false;
  busySinceTrim_ = false;
  quietInARow_ = 0;
  return true;
}

// The thread starts in the initializer list, so thread_ must stay the last member: Watch uses the
// others at once.
IdleTrimmer::IdleTrimmer(Options options, std::function<void()> trim)
    : trim_(trim ? std::move(trim) : std::function<void()>([] { malloc_trim(0); })),
      thread_([this, options] { Watch(options); }) {}

IdleTrimmer::~IdleTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleTrimmer::Watch(Options options) {
  // The process's signals are for the threads that wait for them, never for this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  QuietWatch watch(options.quietCpu, options.quietPeriods);
  const auto workMemory = [&options] { return options.workMemory ? options.workMemory() : 0; };
  auto last = ProcessCpuTime();
  std::size_t held = workMemory();
  std::unique_lock lock(mutex_);
  // Returns false on a timeout, which runs a sample, and true once stopping_ is set, even
  // mid-period.
  while (!wake_.wait_for(lock, options.period, [this] { return stopping_; })) {
    const auto now = ProcessCpuTime();
    const std::size_t holds = workMemory();
    const bool trim = watch.Sample(now - last, holds != held);
    held = holds;
    if (trim) {
      // Unlocked so that the destructor can set stopping_ during a slow trim; its join still waits
      // for the trim to end.
      lock.unlock();
      trim_();
      lock.lock();
    }
    // The trim's own CPU time is not the process's work: the next period starts after it.
    last = trim ? ProcessCpuTime() : now;
  }
}

}  // namespace app
