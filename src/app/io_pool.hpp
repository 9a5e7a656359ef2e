#pragma once
// The event loops of the process: one io_context per CPU the process may use, each run
// by one thread of its own. They live for the whole of Run: every component made on them
// must be destroyed before the pool is.

#include "core/loops.hpp"

#include <memory>
#include <thread>
#include <vector>

namespace app {

class IoPool {
 public:
  /// Starts `loops` loops (0: one per CPU the process may use); a work guard keeps each
  /// running while there is nothing to do.
  explicit IoPool(unsigned loops);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  const core::Loops& Loops() const { return loops_; }

  /// Stops the loops and joins their threads; pending handlers are abandoned, not yet
  /// destroyed. Safe to call more than once.
  void Stop();
  /// Stops the loops and destroys what is still pending on them (suspended coroutines
  /// among it), so that it goes while the components it may use still exist. The loops
  /// themselves stay until the pool is destroyed: the components' own sockets are
  /// released into them afterwards. Safe to call more than once.
  void StopAndDestroyPending();
  /// Stops the threads but never destroys the loops, for when something may still refer
  /// to them from a thread that could not be joined.
  void StopAndLeak();

 private:
  struct Loop;
  struct Guard;
  std::vector<std::unique_ptr<Loop>> loops_owned_;
  std::vector<std::unique_ptr<Guard>> guards_;
  std::vector<std::thread> threads_;
  core::Loops loops_;
};

}  // namespace app
