#pragma once
// Event loops for tests, as the service runs them: `n` io_contexts, each run by one
// thread of its own until the object goes.

#include "core/loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace testlib {

class LoopThreads {
 public:
  explicit LoopThreads(std::size_t n = 1) {
    std::vector<boost::asio::io_context*> contexts;
    std::vector<const boost::asio::execution_context*> ids;
    for (std::size_t i = 0; i < n; ++i) {
      auto& io = *ios_.emplace_back(std::make_unique<boost::asio::io_context>(1));
      // The loop's reactor (and its descriptors) is made with its first timer or socket:
      // made now, a test's count of descriptors does not move when a loop gets its first.
      boost::asio::steady_timer warm(io);
      contexts.push_back(&io);
      ids.push_back(&io);
    }
    loops_ = core::Loops(std::move(contexts), std::move(ids));
    for (auto& io : ios_) {
      threads_.emplace_back([io = io.get()] {
        auto work = boost::asio::make_work_guard(*io);
        io->run();
      });
    }
  }
  ~LoopThreads() { Stop(); }
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  const core::Loops& Loops() const { return loops_; }
  boost::asio::io_context& At(std::size_t i) { return *ios_[i]; }
  std::size_t Size() const { return ios_.size(); }

  /// Stops the loops and joins their threads; safe to call twice.
  void Stop() {
    for (auto& io : ios_) io->stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<std::thread> threads_;
  core::Loops loops_;
};

}  // namespace testlib
