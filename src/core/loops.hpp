#pragma once
// Loops: the event loops of the process. Each is an io_context run by exactly one thread,
// so whatever lives on a loop (a connection, its requests, a pooled database or store
// connection, a counter) is touched by that thread alone and needs no lock.
//
// core::EventLoops owns the loops and their threads; components that keep state per loop
// hold it in a core::PerLoop<T> over the Loops, and find the caller's share from the loop
// the calling thread runs (Here()).
//
// Asio stays out of this header: io_context is only declared.

#include <cstddef>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace core {

class Loops {
 public:
  Loops() = default;
  /// `loops[i]` is loop i's io_context.
  explicit Loops(std::vector<boost::asio::io_context*> loops) : loops_(std::move(loops)) {}

  std::size_t Size() const { return loops_.size(); }
  boost::asio::io_context& At(std::size_t i) const { return *loops_[i]; }

  /// The index of the loop the calling thread runs, or Size() when it runs none of these
  /// (a thread of a blocking pool, a test's own thread). It knows the threads of
  /// core::EventLoops: an io_context run by any other thread counts as none.
  std::size_t Here() const;

 private:
  std::vector<boost::asio::io_context*> loops_;
};

}  // namespace core
