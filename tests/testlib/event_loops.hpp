#pragma once
// Event loops as the service runs them, for tests and benchmarks: one io_context per
// thread, each run by that thread alone. Header only; it pulls in Asio.

#include "core/loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace testlib {

class EventLoops {
 public:
  /// One loop per CPU (at least two) unless told.
  explicit EventLoops(unsigned n = std::max(2u, std::thread::hardware_concurrency())) : loops_(n) {
    std::vector<boost::asio::io_context*> ios;
    std::vector<const boost::asio::execution_context*> ids;
    for (auto& l : loops_) {
      ios.push_back(&l.io);
      ids.push_back(&l.io);
    }
    named_ = core::Loops(ios, ids);
    for (auto& l : loops_) l.thread = std::thread([&io = l.io] { io.run(); });
  }
  ~EventLoops() {
    for (auto& l : loops_) {
      l.work.reset();
      l.io.stop();
      l.thread.join();
    }
  }
  const core::Loops& Loops() const { return named_; }
  boost::asio::io_context& At(std::size_t i) { return loops_[i].io; }
  /// The loops in turn, for spreading clients over them.
  boost::asio::io_context& Next() { return loops_[next_++ % loops_.size()].io; }

 private:
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread;
  };
  std::deque<Loop> loops_;
  core::Loops named_;
  std::atomic<unsigned> next_{0};
};

}  // namespace testlib
