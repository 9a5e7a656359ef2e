#include "app/stop_signal.hpp"

#include <pthread.h>
#include <signal.h>

namespace app {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignalContext::StopSignalContext()
    : ctx_(core::Context::Background().WithCancel()),
      repeated_(core::Context::Background().WithCancel()) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (releasing_.load()) return;
      // The first signal ends the context, the second the repeated one; later ones
      // change nothing.
      if (ctx_.Done())
        repeated_.Cancel();
      else
        ctx_.Cancel();
    }
  });
}

StopSignalContext::~StopSignalContext() {
  // The signals stay blocked: one arriving between here and the process's end is absorbed.
  releasing_.store(true);
  // Not a kill: the waiter is parked in sigwait for this signal, and returns from it.
  pthread_kill(waiter_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  waiter_.join();
}

}  // namespace app
