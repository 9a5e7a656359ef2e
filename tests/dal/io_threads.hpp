#pragma once
// A running io_context for tests, and a way to await a coroutine from the test thread.

#include "core/loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <thread>
#include <vector>

namespace dal_test {

class IoThreads {
 public:
  explicit IoThreads(int threads = 4) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& Io() { return io_; }
  core::Loops Loops() { return core::Loops({&io_}, {&io_}); }

  /// Starts `op` on a strand of its own; the future yields its result.
  template <class T>
  std::future<T> Spawn(boost::asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(io_), Deliver(std::move(op), promise),
                          boost::asio::detached);
    return future;
  }
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return Spawn(std::move(op)).get();
  }

 private:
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

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace dal_test
