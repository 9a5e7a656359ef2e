#pragma once
// Loops: the event loops of the process. Each is an io_context run by exactly one thread,
// so whatever lives on a loop (a connection, its requests, a pooled database or store
// connection, a counter) is touched by that thread alone and needs no lock.
//
// Components that keep state per loop are built over the Loops and find the caller's
// share from the executor its coroutine runs on:
//
//   auto ex = co_await boost::asio::this_coro::executor;
//   auto& mine = shares_[loops_.IndexOf(boost::asio::query(ex, boost::asio::execution::context))];
//
// Asio stays out of this header: io_context is only declared.

#include <cstddef>
#include <utility>
#include <vector>

namespace boost::asio {
class execution_context;
class io_context;
}  // namespace boost::asio

namespace core {

class Loops {
 public:
  Loops() = default;
  /// `contexts[i]` is loop i's io_context and `ids[i]` the same object seen as its
  /// execution_context. Build it where Asio is included, which converts the one to the
  /// other: `Loops({&a, &b}, {&a, &b})`.
  Loops(std::vector<boost::asio::io_context*> contexts,
        std::vector<const boost::asio::execution_context*> ids)
      : contexts_(std::move(contexts)), ids_(std::move(ids)) {}

  std::size_t Size() const { return contexts_.size(); }
  boost::asio::io_context& At(std::size_t i) const { return *contexts_[i]; }

  /// The index of the loop whose io_context is `ctx`, or Size() when it is none of them
  /// (a thread of a blocking pool, a test's own io_context).
  std::size_t IndexOf(const boost::asio::execution_context& ctx) const {
    for (std::size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i] == &ctx) return i;
    return ids_.size();
  }

 private:
  std::vector<boost::asio::io_context*> contexts_;
  std::vector<const boost::asio::execution_context*> ids_;
};

}  // namespace core
