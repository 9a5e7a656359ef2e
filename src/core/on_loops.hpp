#pragma once
// Getting onto the event loops from elsewhere: a call hops onto one loop, a job runs on
// every loop. Include from .cpp files only: it pulls in Asio.

#include "core/per_loop.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace core {

namespace on_loops_detail {
// How co_spawn completes an awaitable<T>.
template <class T>
struct HopSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct HopSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace on_loops_detail

/// Runs `op` on one of the loops of `per` (taken in turn) and brings its result back to
/// the calling coroutine: the one way per-loop state serves a caller on none of the loops
/// (a test's own io_context, a blocking pool's thread). `op` finds itself on a loop there.
/// Cancelling the call through Asio's per-operation cancellation reaches `op`.
///
/// While `op` runs, the caller's executor counts it as outstanding work (a caller's
/// io_context run without a guard waits for the result); once the caller has its result,
/// the loop it hopped onto holds nothing of the caller's, and the caller's own loop may be
/// destroyed right away. (co_spawn's own completion, with use_awaitable as the token,
/// resumes the caller through a work-tracking copy of the caller's executor and lets go of
/// that copy on the target loop's thread only afterwards: a caller whose loop went at once
/// had the target loop's thread touch a destroyed io_context. Here co_spawn completes on
/// the target loop itself; the result is posted to the caller's executor, whose last use
/// there is that post, and the work is released on the caller's thread.)
template <class U, class T>
boost::asio::awaitable<T> HopOntoLoop(const PerLoop<U>& per, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using Signature = typename on_loops_detail::HopSignature<T>::type;
  auto target = per.Loops().At(per.NextTurn()).get_executor();
  auto start = [op = std::move(op), target](auto caller) mutable {
    auto slot = asio::get_associated_cancellation_slot(caller);
    // `home` counts no work, so that its copies on the target loop touch nothing of the
    // caller's; `work` is moved along with the result and released on the caller's thread.
    auto home = asio::prefer(asio::get_associated_executor(caller),
                             asio::execution::outstanding_work.untracked);
    auto work = asio::prefer(home, asio::execution::outstanding_work.tracked);
    auto back = [caller = std::move(caller), home, work = std::move(work)](
                    std::exception_ptr error, auto&&... result) mutable {
      asio::post(home, [caller = std::move(caller), work = std::move(work), error,
                        ... result = std::forward<decltype(result)>(result)]() mutable {
        std::move(caller)(error, std::move(result)...);
      });
    };
    // Bound to the target's executor, the completion runs on the target loop, and a
    // cancellation from the caller is carried over to it there.
    asio::co_spawn(
        target, std::move(op),
        asio::bind_cancellation_slot(slot, asio::bind_executor(target, std::move(back))));
  };
  // (Each awaited call is named first: GCC 12 mishandles temporaries inside co_await.)
  auto there = asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(start),
                                                                               asio::use_awaitable);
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
