/*
 * Drives small coroutines and plain jobs through event loops and checks which loop ran each one.
 * PerLoop<Tally> is the witness: a coroutine reports the index of the loop it stands on, or stamps
 * its thread id and a count into that loop's slot. The test thread blocks in Run or OnEveryLoop
 * and reads the slots afterwards. The last two tests look at the loops themselves, after a handler
 * throws and when they stop with a coroutine still suspended.
 */
#include "core/event_loops.hpp"
#include "core/on_loops.hpp"
#include "core/per_loop.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Plain fields are enough: a slot is written on its own loop's thread, and the test thread reads
// it after the call that caused the write has returned.
struct Tally {
  std::thread::id owner;  // the thread that last touched it
  int calls = 0;
};

TEST(PerLoop, EachLoopReachesItsOwnAndOthersNone) {
  core::EventLoops loops(3), others(1);
  core::PerLoop<Tally> per(loops.Loops());
  auto touch = [&per]() -> asio::awaitable<std::size_t> {
    Tally* mine = per.Local();
    // Size() stands for "on none of these loops", since valid indexes end one below it: with three
    // loops, 0 to 2 are loops and 3 is none.
    if (mine == nullptr) co_return per.Size();
    mine->owner = std::this_thread::get_id();
    ++mine->calls;
    co_return per.Here();
  };
  for (std::size_t i = 0; i < loops.Size(); ++i) EXPECT_EQ(loops.Run(i, touch()), i);
  EXPECT_EQ(others.Run(touch()), per.Size());
  EXPECT_EQ(per.Local(), nullptr);  // the test's own thread runs no loop
  for (std::size_t i = 0; i < per.Size(); ++i) EXPECT_EQ(per[i].calls, 1);
  EXPECT_NE(per[0].owner, per[1].owner);
}

TEST(HopOntoLoop, BringsACallerOffTheLoopsOntoThemInTurn) {
  core::EventLoops loops(2), outside(1);
  core::PerLoop<Tally> per(loops.Loops());
  auto where = [&per]() -> asio::awaitable<std::size_t> { co_return per.Here(); };
  auto hop = [&]() -> asio::awaitable<std::size_t> {
    co_return co_await core::HopOntoLoop(per, where());
  };
  std::vector<std::size_t> got;
  // Four hops over two loops wrap around once, hence 0, 1, 0, 1.
  for (int i = 0; i < 4; ++i) got.push_back(outside.Run(hop()));
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 1, 0, 1}));
}

// The caller's loop may go as soon as its result is back: the loop hopped onto keeps no
// claim on it (one kept shows, under AddressSanitizer, as a use of a destroyed loop).
TEST(HopOntoLoop, LeavesNoClaimOnTheCallersLoopOnceTheResultIsBack) {
  core::EventLoops loops(2);
  core::PerLoop<Tally> per(loops.Loops());
  auto where = [&per]() -> asio::awaitable<std::size_t> { co_return per.Here(); };
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  auto hop = [&]() -> asio::awaitable<std::size_t> {
    // One hop without a result and one with a value, so both forms are covered.
    co_await core::HopOntoLoop(per, nothing());
    co_return co_await core::HopOntoLoop(per, where());
  };
  // Each round destroys its caller loop right after the result arrives; many rounds give a late
  // touch of that loop more chances to show.
  for (int i = 0; i < 200; ++i) {
    core::EventLoops caller(1);
    ASSERT_LT(caller.Run(hop()), per.Size());
  }
}

TEST(OnEveryLoop, RunsOnEachLoopFromAnyThreadAndGivesUpAtTheDeadline) {
  core::EventLoops loops(3);
  core::PerLoop<Tally> per(loops.Loops());
  auto count = [&per](std::size_t i) {
    per[i].owner = std::this_thread::get_id();
    ++per[i].calls;
  };
  EXPECT_TRUE(core::OnEveryLoop(loops.Loops(), count));
  // From one of the loops: its own share runs in place, not posted behind the wait.
  auto fromLoop = [&]() -> asio::awaitable<bool> {
    co_return core::OnEveryLoop(loops.Loops(), count);
  };
  EXPECT_TRUE(loops.Run(1, fromLoop()));
  for (std::size_t i = 0; i < per.Size(); ++i) {
    EXPECT_EQ(per[i].calls, 2) << "loop " << i;
    auto ownerHere = [&per, i]() -> asio::awaitable<bool> {
      co_return per[i].owner == std::this_thread::get_id();
    };
    EXPECT_TRUE(loops.Run(i, ownerHere())) << "loop " << i;
  }

  std::promise<void> release;
  auto held = release.get_future().share();
  // Keeps loop 2 busy, so its share of the next call cannot start before the 50 ms deadline.
  asio::post(loops.At(2), [held] { held.wait(); });
  EXPECT_FALSE(core::OnEveryLoop(loops.Loops(), count, std::chrono::steady_clock::now() + 50ms));
  // Must come before the next call: until then loop 2 can run no other job.
  release.set_value();
  EXPECT_TRUE(core::OnEveryLoop(loops.Loops(), count));  // the late job ran, and this one
}

TEST(EventLoops, AThrowingHandlerIsReportedAndTheLoopServesOn) {
  auto lines = std::make_shared<std::vector<std::string>>();
  std::promise<void> reported;
  core::EventLoops loops(1, [lines, &reported](std::string_view line) {
    // The line is stored before the promise is set, so the test thread finds it there once its
    // wait ends. A second report would make set_value throw.
    lines->emplace_back(line);
    reported.set_value();
  });
  asio::post(loops.At(0), [] { throw std::runtime_error("boom"); });
  reported.get_future().wait();
  auto alive = []() -> asio::awaitable<int> { co_return 7; };
  EXPECT_EQ(loops.Run(alive()), 7);
  EXPECT_EQ(*lines, std::vector<std::string>{"io thread: uncaught exception: boom"});
}

TEST(EventLoops, StopAndDestroyPendingDestroysSuspendedFrames) {
  core::EventLoops loops(2);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::promise<void> suspended;
  // `keep` is a parameter, so it lives in the coroutine frame, and `watch` expires only when that
  // frame is destroyed.
  auto forever = [](std::shared_ptr<int> keep,
                    std::promise<void>& started) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    started.set_value();
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto never = loops.Spawn(1, forever(std::move(held), suspended));
  suspended.get_future().wait();
  EXPECT_FALSE(watch.expired());
  loops.StopAndDestroyPending();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
