#pragma once
// Event loops as the service runs them, for tests and benchmarks: one io_context per
// thread, each run by that thread alone. Header only; it pulls in Asio.

#include "testlib/loop_threads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace testlib {

class EventLoops {
 public:
  /// One loop per CPU (at least two) unless told.
  explicit EventLoops(unsigned n = std::max(2u, std::thread::hardware_concurrency()))
      : threads_(n) {}
  const core::Loops& Loops() const { return threads_.Loops(); }
  boost::asio::io_context& At(std::size_t i) { return threads_.At(i); }
  /// The loops in turn, for spreading clients over them.
  boost::asio::io_context& Next() { return threads_.At(next_++ % threads_.Size()); }

 private:
  LoopThreads threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace testlib
