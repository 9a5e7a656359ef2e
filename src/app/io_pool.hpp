#pragma once
// The one io_context of the process and the threads that run it. It lives for the whole
// of Run: every component made on it must be destroyed before the pool is.

#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace app {

class IoPool {
 public:
  /// Starts `threads` threads (0: one per CPU the process may use) running the io_context; a work
  /// guard keeps them running while there is nothing to do.
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& Io() { return *io_; }

  /// Stops the io_context and joins its threads; pending handlers are abandoned. Safe
  /// to call more than once.
  void Stop();
  /// Stops the threads but never destroys the io_context, for when something may still
  /// refer to it from a thread that could not be joined.
  void StopAndLeak();

 private:
  struct Guard;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<Guard> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace app
