/*
 * Counts running coroutines under a mutex and wakes a sleeping waiter by cancelling a timer that
 * is set never to expire. Spawn raises the count, each completion handler lowers it, and the one
 * that reaches zero posts the cancel. Handlers hold the shared state themselves, so they may
 * finish after the group object is gone.
 */
#include "storage/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace storage {

namespace asio = boost::asio;

struct TaskGroup::State {
  std::mutex mu;
  int pending = 0;
  bool threw = false;
  std::shared_ptr<asio::steady_timer> waiter;  // set while Wait() sleeps
};

TaskGroup::TaskGroup(asio::io_context& io) : io_(io), state_(std::make_shared<State>()) {}

void TaskGroup::Spawn(asio::awaitable<void> task) {
  {
    // Counted before the coroutine starts, so a task that ends at once cannot lower the count
    // ahead of its own increment.
    std::lock_guard lock(state_->mu);
    ++state_->pending;
  }
  asio::co_spawn(asio::make_strand(io_), std::move(task), [state = state_](std::exception_ptr e) {
    std::shared_ptr<asio::steady_timer> wake;
    {
      std::lock_guard lock(state->mu);
      if (e) state->threw = true;
      if (--state->pending == 0) wake = state->waiter;
    }
    // Runs on the waiter's strand, so it cannot slip in between the
    // waiter's check and the start of its wait.
    if (wake) asio::post(wake->get_executor(), [wake] { wake->cancel(); });
  });
}

asio::awaitable<void> TaskGroup::Wait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_at(asio::steady_timer::time_point::max());
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->pending == 0) {
        state_->waiter.reset();
        co_return;
      }
      state_->waiter = timer;
    }
    // as_tuple returns the cancellation as an error code instead of throwing; the loop then checks
    // the count again.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool TaskGroup::AnyThrew() const {
  std::lock_guard lock(state_->mu);
  return state_->threw;
}

}  // namespace storage
