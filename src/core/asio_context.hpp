#pragma once
// Bridges Context to Asio coroutines. Include from .cpp files only: it pulls in Asio.
//
// Contract for every function here: the calling coroutine runs on an event loop (an
// io_context run by one thread), where its timers are touched. A loop context passed in
// belongs to that same loop; there no lock is taken.

#include "core/context.hpp"
#include "core/one_shot_event.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace core {

/// The event loop `io` (run by one thread) as a loop context's owner.
class IoLoop final : public Context::Loop {
 public:
  explicit IoLoop(boost::asio::io_context& io) : io_(io) {}
  bool InThisThread() const override { return io_.get_executor().running_in_this_thread(); }
  void Post(std::function<void()> fn) const override { boost::asio::post(io_, std::move(fn)); }

 private:
  boost::asio::io_context& io_;
};

namespace detail {

template <class Event>
boost::asio::awaitable<void> AwaitDoneWith(Context ctx) {
  namespace asio = boost::asio;
  auto done = std::make_shared<Event>();
  auto subscription = ctx.OnCancel([done] { done->Fire(); });
  std::optional<asio::steady_timer> deadline;
  if (auto at = ctx.Deadline()) {
    deadline.emplace(co_await asio::this_coro::executor, *at);
    deadline->async_wait([done](boost::system::error_code ec) {
      if (!ec) done->Fire();
    });
  }
  co_await done->AsyncWait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace detail

/// Completes when `ctx` is cancelled or its deadline passes, or when the awaiting
/// operation itself is cancelled (for example by the losing side of `||`).
inline boost::asio::awaitable<void> AwaitDone(Context ctx) {
  if (ctx.Done()) co_return;
  // A loop context is cancelled on this loop's thread, so its event needs no lock.
  if (ctx.OnLoop())
    co_await detail::AwaitDoneWith<LoopEvent>(std::move(ctx));
  else
    co_await detail::AwaitDoneWith<SharedEvent>(std::move(ctx));
}

/// Waits `d` on the calling coroutine's executor; cancelling the awaiting operation
/// ends the wait early.
inline boost::asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

/// Runs `op` until it completes or `ctx` ends. When `ctx` ends first, `op` is cancelled
/// through Asio's per-operation cancellation and the context's failure is returned.
/// `op` must report its failures as values and not throw: `||` waits for one side to
/// succeed, so a throwing `op` would leave the call waiting on `ctx`.
template <class T>
boost::asio::awaitable<Result<T>> RunUnder(Context ctx, boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto err = ctx.Err()) co_return *err;
  auto r = co_await (std::move(op) || AwaitDone(ctx));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return ctx.Err().value_or(Error::Canceled());
}

/// Waits `d`, or less when `ctx` ends first, whose failure is then returned.
inline boost::asio::awaitable<Status> SleepUnder(Context ctx,
                                                 std::chrono::steady_clock::duration d) {
  auto sleep = [](std::chrono::steady_clock::duration d) -> boost::asio::awaitable<Status> {
    co_await Sleep(d);
    co_return Ok();
  };
  co_return co_await RunUnder(ctx, sleep(d));
}

}  // namespace core
