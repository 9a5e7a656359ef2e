#pragma once
// Event loops for tests, as the service runs them: `loops` io_contexts, each run by one
// thread of its own; and a way to await a coroutine started on one of them from the test
// thread.

#include "core/loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace dal_test {

class IoThreads {
 public:
  explicit IoThreads(int loops = 4) {
    std::vector<boost::asio::io_context*> contexts;
    std::vector<const boost::asio::execution_context*> ids;
    for (int i = 0; i < loops; ++i) {
      auto& loop = loops_.emplace_back(std::make_unique<Loop>());
      contexts.push_back(&loop->io);
      ids.push_back(&loop->io);
    }
    view_ = core::Loops(std::move(contexts), std::move(ids));
    for (auto& loop : loops_) loop->thread = std::thread([&io = loop->io] { io.run(); });
  }
  ~IoThreads() {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->io.stop();
      loop->thread.join();
    }
  }
  const core::Loops& Loops() const { return view_; }
  std::size_t Size() const { return loops_.size(); }

  /// Starts `op` on loop `loop` (modulo the number of loops); the future yields its
  /// result.
  template <class T>
  std::future<T> Spawn(std::size_t loop, boost::asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(loops_[loop % loops_.size()]->io, Deliver(std::move(op), promise),
                          boost::asio::detached);
    return future;
  }
  template <class T>
  T Run(std::size_t loop, boost::asio::awaitable<T> op) {
    return Spawn(loop, std::move(op)).get();
  }
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return Run(0, std::move(op));
  }

 private:
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread;
  };

  // co_spawn's own future needs a default-constructible result; ours do not have one.
  template <class T>
  static boost::asio::awaitable<void> Deliver(boost::asio::awaitable<T> op,
                                              std::shared_ptr<std::promise<T>> promise) {
    try {
      promise->set_value(co_await std::move(op));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  std::vector<std::unique_ptr<Loop>> loops_;
  core::Loops view_;
};

}  // namespace dal_test
