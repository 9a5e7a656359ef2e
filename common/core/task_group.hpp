#pragma once
// TaskGroup: fan-out and join. Coroutines started together, one awaitable that
// completes once all of them have ended, and the failures they returned, in the order
// the tasks ended. Include from .cpp files only: it pulls in Asio.
//
// LoopTaskGroup runs its tasks on the executor it is given, which runs one handler at a
// time (an event loop's, or a strand): the tasks take turns there with their spawner and
// the group takes no lock. TaskGroup runs each task on a strand of its own over the
// executor and guards its state with a mutex, for executors served by several threads.

#include "core/error.hpp"
#include "core/one_shot_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace core {

/// `Lock` guards the group's state, `Event` is the all-ended event, and `kOwnStrands`
/// puts each task on a strand of its own.
template <class Lock, class Event, bool kOwnStrands>
class BasicTaskGroup {
 public:
  /// A task that throws still counts as ended; its failure is `thrownText`, followed by
  /// the exception's message when it has one.
  explicit BasicTaskGroup(boost::asio::any_io_executor executor,
                          std::string thrownText = "a task failed unexpectedly")
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->thrownText = std::move(thrownText);
  }
  BasicTaskGroup(const BasicTaskGroup&) = delete;
  BasicTaskGroup& operator=(const BasicTaskGroup&) = delete;

  /// Starts a task that reports its failures itself.
  void Spawn(boost::asio::awaitable<void> task) { Start(std::move(task)); }
  /// Starts a task whose failure the group keeps.
  void Spawn(boost::asio::awaitable<Status> task) { Start(Keep(state_, std::move(task))); }
  /// Starts a task whose failures (none or many) the group keeps.
  void Spawn(boost::asio::awaitable<std::vector<Error>> task) {
    Start(KeepAll(state_, std::move(task)));
  }

  /// Completes when every task spawned so far has ended; spawn nothing once it has
  /// begun. It is not cut short by a cancellation of the waiter: the tasks may use what
  /// the waiter owns.
  boost::asio::awaitable<void> Wait() {
    namespace asio = boost::asio;
    {
      std::lock_guard lock(state_->mu);
      if (state_->pending == 0) co_return;
      state_->waiting = true;
    }
    co_await state_->allEnded.AsyncWait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }

  /// The failures kept so far, in the order their tasks ended; complete after Wait.
  std::vector<Error> TakeFailures() {
    std::lock_guard lock(state_->mu);
    return std::move(state_->failures);
  }
  bool AnyThrew() const {
    std::lock_guard lock(state_->mu);
    return state_->threw;
  }

 private:
  // Shared with the tasks' completions.
  struct State {
    Lock mu;
    int pending = 0;
    bool waiting = false;  // Wait has begun: the last task to end fires allEnded
    bool threw = false;
    std::vector<Error> failures;
    std::string thrownText;
    Event allEnded;
  };

  static boost::asio::awaitable<void> Keep(std::shared_ptr<State> state,
                                           boost::asio::awaitable<Status> task) {
    auto st = co_await std::move(task);
    if (st) co_return;
    std::lock_guard lock(state->mu);
    state->failures.push_back(std::move(st.error()));
  }

  static boost::asio::awaitable<void> KeepAll(std::shared_ptr<State> state,
                                              boost::asio::awaitable<std::vector<Error>> task) {
    auto errs = co_await std::move(task);
    if (errs.empty()) co_return;
    std::lock_guard lock(state->mu);
    for (auto& e : errs) state->failures.push_back(std::move(e));
  }

  void Start(boost::asio::awaitable<void> task) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->pending;
    }
    auto ended = [state = state_](std::exception_ptr e) { Ended(*state, e); };
    if constexpr (kOwnStrands) {
      boost::asio::co_spawn(boost::asio::make_strand(executor_), std::move(task), ended);
    } else {
      boost::asio::co_spawn(executor_, std::move(task), ended);
    }
  }

  static void Ended(State& state, std::exception_ptr thrown) {
    bool last;
    {
      std::lock_guard lock(state.mu);
      if (thrown) {
        state.threw = true;
        state.failures.emplace_back(Describe(state.thrownText, thrown));
      }
      last = --state.pending == 0 && state.waiting;
    }
    if (last) state.allEnded.Fire();
  }

  static std::string Describe(const std::string& text, std::exception_ptr thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return text + ": " + e.what();
    } catch (...) {
      return text;
    }
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

using TaskGroup = BasicTaskGroup<std::mutex, SharedEvent, true>;
using LoopTaskGroup = BasicTaskGroup<NoLock, LoopEvent, false>;

}  // namespace core
