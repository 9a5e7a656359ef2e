#pragma once
// EventLoops: the owner of event loops and their threads, for the service, its tests and
// its benchmarks alike. Each loop is an io_context run by one thread of its own, kept
// running by a work guard while there is nothing to do. Components made on the loops
// (core::Loops) must be destroyed before the loops are.
//
// Include it where the loops are owned (the app, tests, benchmarks): it pulls in Asio.

#include "core/loops.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace core {

/// The CPUs the process may run on: under taskset or a container's CPU set that is fewer
/// than the machine has, and more loops would only take turns on the same CPUs.
unsigned UsableCpus();

class EventLoops {
 public:
  /// Where a loop's thread reports a handler that threw, before it goes back to serving.
  using Report = std::function<void(std::string_view line)>;

  /// Starts `n` loops (0: one per CPU the process may use). Without `report`, the line
  /// goes to stderr as it is.
  explicit EventLoops(unsigned n, Report report = {});
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  const core::Loops& Loops() const { return loops_; }
  std::size_t Size() const { return loops_.Size(); }
  boost::asio::io_context& At(std::size_t i) const { return loops_.At(i); }
  /// The loops in turn, for spreading clients over them.
  boost::asio::io_context& Next() { return At(next_.fetch_add(1) % Size()); }

  /// Stops the loops and joins their threads; pending handlers are abandoned, not yet
  /// destroyed. Safe to call more than once.
  void Stop();
  /// Stops the loops and destroys what is still pending on them (suspended coroutines
  /// among it), so that it goes while the components it may use still exist. The loops
  /// themselves stay until this object is destroyed: the components' own sockets are
  /// released into them afterwards. Safe to call more than once.
  void StopAndDestroyPending();
  /// Stops the threads but never destroys the loops, for when something may still refer
  /// to them from a thread that could not be joined.
  void StopAndLeak();

  /// Starts `op` on loop `loop` (modulo the number of loops); the future yields its
  /// result, or rethrows what it threw. For tests and benchmarks, whose thread waits.
  template <class T>
  std::future<T> Spawn(std::size_t loop, boost::asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(At(loop % Size()), Deliver(std::move(op), std::move(promise)),
                          boost::asio::detached);
    return future;
  }
  /// Runs `op` on loop `loop` and waits for its result.
  template <class T>
  T Run(std::size_t loop, boost::asio::awaitable<T> op) {
    return Spawn(loop, std::move(op)).get();
  }
  /// Runs `op` on the first loop and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return Run(0, std::move(op));
  }

 private:
  struct Loop;
  struct Guard;

  // co_spawn's own future needs a default-constructible result; ours do not have one.
  template <class T>
  static boost::asio::awaitable<void> Deliver(boost::asio::awaitable<T> op,
                                              std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(op));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  Report report_;
  std::vector<std::unique_ptr<Loop>> owned_;
  std::vector<std::unique_ptr<Guard>> guards_;
  std::vector<std::thread> threads_;
  core::Loops loops_;
  std::atomic<unsigned> next_{0};
};

}  // namespace core
