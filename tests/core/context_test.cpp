#include "core/context.hpp"
#include "core/asio_context.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using core::Context;
using core::ErrorKind;
using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  // The hour is far beyond the test's run time, so only the cancel of its parent can end this
  // context.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(root.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->Kind(), ErrorKind::kCanceled);
  root.Cancel();
  root.Cancel();  // a second cancel changes nothing
  EXPECT_EQ(root.Err()->Kind(), ErrorKind::kCanceled);
}

TEST(Context, DeadlineIsTheEarliestAlongTheChain) {
  Context outer = Context::Background().WithTimeout(20ms);
  Context inner = outer.WithTimeout(1h);
  // The inner context asks for an hour, but its parent ends after 20ms, so the parent's time point
  // holds for both.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  inner.Wait();
  EXPECT_EQ(inner.Err()->Kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_TRUE(core::Error::DeadlineExceeded().Wrap("shutdown").Is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, OnCancelRunsAtOnceWhenAlreadyCancelledAndNotAfterUnsubscribe) {
  Context ctx = Context::Background().WithCancel();
  int calls = 0;
  {
    // The subscription lives only to the closing brace. Its destruction unsubscribes, so the later
    // Cancel finds no callback and calls stays 0.
    auto sub = ctx.OnCancel([&] { ++calls; });
  }
  ctx.Cancel();
  EXPECT_EQ(calls, 0);
  // The context is already cancelled, so the callback runs inside OnCancel, before it returns. The
  // result must still be kept in a variable like any other subscription.
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

// Subscriptions and children side by side, more of them than a context holds in place:
// each live one runs once, in the order it came; one dropped, or moved away and then
// dropped, does not; a child made after its parent ended starts out ended.
TEST(Context, ManySubscribersRunOnceInOrderAndDroppedOnesNot) {
  Context ctx = Context::Background().WithCancel();
  std::vector<int> ran;
  std::vector<Context::Subscription> kept;
  std::vector<Context> children;
  for (int i = 0; i < 6; ++i) {
    kept.push_back(ctx.OnCancel([&ran, i] { ran.push_back(i); }));
    children.push_back(ctx.WithCancel());
  }
  kept[1] = Context::Subscription();                    // dropped by assignment
  { Context::Subscription moved(std::move(kept[4])); }  // dropped after a move
  Context::Subscription carried(std::move(kept[5]));
  children.erase(children.begin() + 2);  // a child gone before the parent ends
  ctx.Cancel();
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 5}));
  for (const auto& child : children) EXPECT_TRUE(child.Done());
  EXPECT_TRUE(ctx.WithCancel().Done());
  EXPECT_TRUE(ctx.WithTimeout(1h).Err()->Is(ErrorKind::kCanceled));
}

asio::awaitable<core::Result<int>> Sleepy(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple hands the error back as a value instead of throwing. An aborted timer thus becomes an
  // ordinary "aborted" error, which lets the tests check that RunUnder reports the context's kind
  // instead.
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Error("aborted");
  co_return 7;
}

TEST(RunUnder, ReturnsTheResultOrTheContextsFailure) {
  asio::io_context io;
  Context live = Context::Background().WithCancel();
  // The 10ms start here, not when the loop runs.
  Context soon = Context::Background().WithTimeout(10ms);
  Context cancelled = Context::Background().WithCancel();
  std::optional<core::Result<int>> a, b, c;
  auto run = [&](Context ctx, std::chrono::milliseconds d, std::optional<core::Result<int>>& out) {
    // The completion handler writes through a reference, so the optionals must outlive io.run().
    asio::co_spawn(asio::make_strand(io), core::RunUnder(ctx, Sleepy(d)),
                   [&out](std::exception_ptr e, core::Result<int> r) {
                     ASSERT_FALSE(e);
                     out = std::move(r);
                   });
  };
  run(soon, 10s, b);
  run(cancelled, 10s, c);
  // The live task ends after the other two have begun to wait; then the third is cancelled.
  asio::co_spawn(asio::make_strand(io), core::RunUnder(live, Sleepy(1ms)),
                 [&](std::exception_ptr e, core::Result<int> r) {
                   ASSERT_FALSE(e);
                   a = std::move(r);
                   cancelled.Cancel();
                 });
  io.run();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->value(), 7);
  EXPECT_EQ(b->error().Kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(c->error().Kind(), ErrorKind::kCanceled);
}

// A loop context is cancelled on its loop's thread, even when Cancel comes from another
// thread: callbacks run there, children made from it belong to the loop too, and a wait
// on the loop (lock-free) ends with the cancellation.
TEST(LoopContext, CancelFromAnotherThreadRunsOnTheLoop) {
  asio::io_context io(1);
  auto loop = std::make_shared<core::IoLoop>(io);
  Context server = Context::Background().WithCancelOn(loop);
  std::optional<core::Result<int>> waited;
  std::thread::id callbackThread, loopThread;
  std::atomic<bool> waiting{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        loopThread = std::this_thread::get_id();
        waiting = true;
        Context request = server.WithCancel();
        EXPECT_TRUE(request.OnLoop());
        EXPECT_TRUE(request.OnThisLoop());
        auto sub = request.OnCancel([&] { callbackThread = std::this_thread::get_id(); });
        waited = co_await core::RunUnder(request, Sleepy(10s));
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  std::thread canceller([&] {
    // Once the request is about to wait; a cancellation before the wait ends it too.
    while (!waiting) std::this_thread::yield();
    server.Cancel();
  });
  io.run();
  canceller.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->error().Kind(), ErrorKind::kCanceled);
  EXPECT_EQ(callbackThread, loopThread);
  EXPECT_FALSE(server.OnThisLoop());  // asked off the loop
  EXPECT_TRUE(server.Done());
  EXPECT_FALSE(Context::Background().WithCancel().OnLoop());
}
