#pragma once
// The stop-signal context: ends on the first SIGINT or SIGTERM; a second context ends on
// the second one (it cuts a drain period short). From construction until destruction
// both signals are blocked in every thread and taken by one waiting thread, so later
// ones are absorbed instead of ending the process mid-shutdown.
//
// Construct it on the main thread before any other thread exists: threads inherit the
// signal mask of the thread that creates them.

#include "core/context.hpp"

#include <atomic>
#include <thread>

namespace app {

class StopSignalContext {
 public:
  StopSignalContext();
  ~StopSignalContext();
  StopSignalContext(const StopSignalContext&) = delete;
  StopSignalContext& operator=(const StopSignalContext&) = delete;

  core::Context Context() const { return ctx_; }
  /// Ends on the second signal, and only then.
  core::Context Repeated() const { return repeated_; }

 private:
  core::Context ctx_;
  core::Context repeated_;
  std::atomic<bool> releasing_{false};
  std::thread waiter_;
};

}  // namespace app
