#pragma once
// Event loops for tests, as the service runs them: `loops` io_contexts, each run by one
// thread of its own; and a way to await a coroutine started on one of them from the test
// thread.

#include "testlib/loop_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <memory>

namespace quiz_store_test {

class IoThreads {
 public:
  explicit IoThreads(int loops = 4) : threads_(static_cast<std::size_t>(loops)) {}
  const core::Loops& Loops() const { return threads_.Loops(); }
  std::size_t Size() const { return threads_.Size(); }

  /// Starts `op` on loop `loop` (modulo the number of loops); the future yields its
  /// result.
  template <class T>
  std::future<T> Spawn(std::size_t loop, boost::asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(threads_.At(loop % threads_.Size()), Deliver(std::move(op), promise),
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

  testlib::LoopThreads threads_;
};

}  // namespace quiz_store_test
