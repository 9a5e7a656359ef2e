#pragma once
// TaskGroup: coroutines started together, each on a strand of its own, and one
// awaitable that completes once all of them have ended. The waiter must itself run on
// a strand (the completion is posted to it).

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace boost::asio {
class io_context;
}

namespace storage {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::io_context& io);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts `task` at once. Tasks report their failures themselves; one that throws
  /// still counts as ended, and AnyThrew() tells.
  void Spawn(boost::asio::awaitable<void> task);
  /// Completes when every task spawned so far has ended.
  boost::asio::awaitable<void> Wait();
  bool AnyThrew() const;

  struct State;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<State> state_;
};

}  // namespace storage
