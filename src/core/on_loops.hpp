#pragma once
// Getting onto the event loops from elsewhere: a call hops onto one loop, a job runs on
// every loop. Include from .cpp files only: it pulls in Asio.

#include "core/per_loop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace core {

/// Runs `op` on one of the loops of `per` (taken in turn) and brings its result back to
/// the calling coroutine: the one way per-loop state serves a caller on none of the loops
/// (a test's own io_context, a blocking pool's thread). `op` finds itself on a loop there.
/// Cancelling the call through Asio's per-operation cancellation reaches `op`.
template <class U, class T>
boost::asio::awaitable<T> HopOntoLoop(const PerLoop<U>& per, boost::asio::awaitable<T> op) {
  // (Each awaited call is named first: GCC 12 mishandles temporaries inside co_await.)
  auto there = boost::asio::co_spawn(per.Loops().At(per.NextTurn()), std::move(op),
                                     boost::asio::use_awaitable);
  co_return co_await std::move(there);
}

/// Runs `fn(i)` on every loop i of `loops` and waits until all have run it, or until
/// `deadline`; false when the deadline came first. On the calling thread's own loop `fn`
/// runs at once, in place: a job posted there could not run while this thread waits.
/// Each job holds a copy of `fn`, and may run after the wait has given up: what `fn`
/// uses must be held by it.
template <class Fn>
bool OnEveryLoop(
    const Loops& loops, Fn fn,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  const std::size_t here = loops.Here();
  pending->left = loops.Size() - (here < loops.Size() ? 1 : 0);
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    if (i == here) continue;
    boost::asio::post(loops.At(i), [pending, fn, i] {
      fn(i);
      std::lock_guard lock(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    });
  }
  if (here < loops.Size()) fn(here);
  std::unique_lock lock(pending->mu);
  return pending->cv.wait_until(lock, deadline, [&] { return pending->left == 0; });
}

}  // namespace core
