#pragma once
// LoopTaskGroup: fan-out and join on one event loop. Coroutines started together, one
// awaitable that completes once all of them have ended, and the failures they returned,
// in the order the tasks ended. Include from .cpp files only: it pulls in Asio.
//
// The tasks run on the executor the group is given, which must run one handler at a
// time (an event loop's): they take turns there with their spawner, so the
// group takes no lock and needs no strand.

#include "core/error.hpp"
#include "core/one_shot_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace core {

class LoopTaskGroup {
 public:
  /// A task that throws still counts as ended; its failure is `thrownText`, followed by
  /// the exception's message when it has one.
  explicit LoopTaskGroup(boost::asio::any_io_executor executor,
                         std::string thrownText = "a task failed unexpectedly")
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->thrownText = std::move(thrownText);
  }
  LoopTaskGroup(const LoopTaskGroup&) = delete;
  LoopTaskGroup& operator=(const LoopTaskGroup&) = delete;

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
    if (state_->pending == 0) co_return;
    state_->waiting = true;
    co_await state_->allEnded.AsyncWait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }

  /// The failures kept so far, in the order their tasks ended; complete after Wait.
  std::vector<Error> TakeFailures() { return std::move(state_->failures); }
  bool AnyThrew() const { return state_->threw; }

 private:
  // Shared with the tasks' completions.
  struct State {
    int pending = 0;
    bool waiting = false;  // Wait has begun: the last task to end fires allEnded
    bool threw = false;
    std::vector<Error> failures;
    std::string thrownText;
    LoopEvent allEnded;
  };

  static boost::asio::awaitable<void> Keep(std::shared_ptr<State> state,
                                           boost::asio::awaitable<Status> task) {
    auto st = co_await std::move(task);
    if (st) co_return;
    state->failures.push_back(std::move(st.error()));
  }

  static boost::asio::awaitable<void> KeepAll(std::shared_ptr<State> state,
                                              boost::asio::awaitable<std::vector<Error>> task) {
    auto errs = co_await std::move(task);
    if (errs.empty()) co_return;
    for (auto& e : errs) state->failures.push_back(std::move(e));
  }

  void Start(boost::asio::awaitable<void> task) {
    ++state_->pending;
    boost::asio::co_spawn(executor_, std::move(task),
                          [state = state_](std::exception_ptr e) { Ended(*state, e); });
  }

  static void Ended(State& state, std::exception_ptr thrown) {
    if (thrown) {
      state.threw = true;
      state.failures.emplace_back(Describe(state.thrownText, thrown));
    }
    if (--state.pending == 0 && state.waiting) state.allEnded.Fire();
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

}  // namespace core
