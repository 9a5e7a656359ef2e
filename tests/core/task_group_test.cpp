/*
 * Checks that a task group on one event loop collects its tasks' failures and that waiting for it
 * ends only once the tasks have. Each group test runs as a coroutine on a single-threaded
 * io_context, spawns tasks that block on one-shot events, and fires those events to choose when
 * the tasks end. Since one thread does all the work, control changes hands only where a coroutine
 * suspends, and posting to the executor lets queued work run first. A last test covers the event
 * itself, fired before anyone waits.
 */
#include "core/task_group.hpp"

#include "core/one_shot_event.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>

namespace {

namespace asio = boost::asio;
using core::Error;
using core::LoopEvent;

// Runs `body` on a one-thread io_context until everything it started has ended.
template <class Body>
void RunOnOneThread(Body body) {
  asio::io_context io;
  bool finished = false;
  // The spawned lambda captures body and finished by reference, which holds because io.run()
  // returns before either goes out of scope. run() also returns when no work is left, so a body
  // stuck on an event nobody fires shows up as finished still being false.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        finished = true;
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
  EXPECT_TRUE(finished);
}

asio::awaitable<void> Released(LoopEvent& release) {
  co_await release.AsyncWait(asio::use_awaitable);
}

TEST(LoopTaskGroup, KeepsFailuresInTheOrderTheTasksEnded) {
  RunOnOneThread([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LoopEvent first, second, third, fourth;
    core::LoopTaskGroup group(ex, "task broke");
    // The events are passed as parameters, not captured. The closure is a temporary that dies at
    // the end of this statement, whereas a coroutine's parameters live in its own frame until it
    // ends.
    group.Spawn([](LoopEvent& e) -> asio::awaitable<core::Status> {
      co_await Released(e);
      co_return Error("status failure");
    }(third));
    group.Spawn([](LoopEvent& e) -> asio::awaitable<std::vector<Error>> {
      co_await Released(e);
      co_return std::vector<Error>{Error("many 1"), Error("many 2")};
    }(first));
    group.Spawn([](LoopEvent& e) -> asio::awaitable<void> {
      co_await Released(e);
      throw std::runtime_error("boom");
    }(second));
    group.Spawn([](LoopEvent& e) -> asio::awaitable<core::Status> {
      co_await Released(e);
      co_return core::Ok();
    }(fourth));
    // The firing order differs from the spawning order: the tasks were spawned for third, first,
    // second, fourth. The expected list follows the firing, so a group that stored failures by
    // spawn position would fail here.
    first.Fire();
    second.Fire();
    third.Fire();
    fourth.Fire();
    co_await group.Wait();

    std::vector<std::string> texts;
    for (const auto& e : group.TakeFailures()) texts.push_back(e.Text());
    // One task may add several failures, an exception gets the group's "task broke" prefix, and
    // the Ok status adds nothing.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"many 1", "many 2", "task broke: boom", "status failure"}));
    EXPECT_TRUE(group.AnyThrew());
  });
}

// A task that has ended before the next one is spawned must not let Wait return while
// the later one still runs.
TEST(LoopTaskGroup, WaitOutlastsTasksSpawnedAfterOthersEnded) {
  RunOnOneThread([](asio::any_io_executor ex) -> asio::awaitable<void> {
    core::LoopTaskGroup group(ex);
    LoopEvent firstEnded, release;
    group.Spawn([](LoopEvent& ended) -> asio::awaitable<void> {
      ended.Fire();
      co_return;
    }(firstEnded));
    co_await firstEnded.AsyncWait(asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);  // the first task's completion has run

    bool laterEnded = false;
    group.Spawn([](LoopEvent& e, bool& ended) -> asio::awaitable<void> {
      co_await Released(e);
      ended = true;
    }(release, laterEnded));
    // The post runs only when this coroutine gives up the thread, which it next does inside Wait.
    // The task is therefore still blocked when Wait begins.
    asio::post(ex, [&release] { release.Fire(); });
    co_await group.Wait();
    EXPECT_TRUE(laterEnded);
    EXPECT_TRUE(group.TakeFailures().empty());
    EXPECT_FALSE(group.AnyThrew());
  });
}

// The tasks may use what the waiter owns: a cancelled waiter still waits for them.
TEST(LoopTaskGroup, WaitIsNotCutShortByTheWaitersCancellation) {
  RunOnOneThread([](asio::any_io_executor ex) -> asio::awaitable<void> {
    core::LoopTaskGroup group(ex);
    LoopEvent release;
    bool taskEnded = false, waitEnded = false;
    group.Spawn([](LoopEvent& e, bool& ended) -> asio::awaitable<void> {
      co_await Released(e);
      ended = true;
    }(release, taskEnded));
    asio::cancellation_signal cancel;
    // Wait runs as a coroutine of its own here, with the signal's slot bound to its completion
    // handler, so that emit reaches Wait and not the test body.
    asio::co_spawn(
        ex, group.Wait(),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { waitEnded = true; }));
    co_await asio::post(ex, asio::use_awaitable);  // Wait has begun
    cancel.emit(asio::cancellation_type::all);
    // Ten turns of the loop give a wrongly cancelled Wait the chance to finish and be noticed. The
    // bound keeps the test from spinning forever when Wait rightly stays suspended.
    for (int i = 0; i < 10 && !waitEnded; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(waitEnded) << "Wait ended while its task still ran";
    release.Fire();
    for (int i = 0; i < 10 && !waitEnded; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(waitEnded);
    EXPECT_TRUE(taskEnded);
  });
}

TEST(OneShotEvent, KeepsAnEarlyFiringAndIgnoresLaterOnes) {
  RunOnOneThread([](asio::any_io_executor) -> asio::awaitable<void> {
    core::SharedEvent event;
    // Fired with an error before anyone waits. The second call carries no error, so a waiter that
    // saw success would mean the first firing was overwritten.
    event.Fire(asio::error::timed_out);
    event.Fire();
    auto [ec] = co_await event.AsyncWait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::timed_out);
  });
}

}  // namespace
