#pragma once
// One dependency's part in readiness: its check, run at most once per freshness window
// whoever asks, and a verdict that does not flip on one blip. A dependency is ready once
// a check has passed, and stays ready until two checks in a row have failed: a balancer
// probing every instance must not take them all out at once for one slow answer. Until
// its first check has passed it is not ready.
//
// A probe waits for a check a short while only (`wait`), but the check itself goes on
// until its own, longer deadline: a dependency that answers, however slowly, is ready
// once its answer comes, while a probe's wait that ends with no answer counts as a failed
// check, and so does each later probe that finds the verdict stale and that check still
// unanswered. A busy store that takes longer than a probe's wait to answer the first
// check of a restarted instance (the instance has no traffic yet to vouch for it) thus
// makes it ready at its answer; a dead or frozen one keeps it out, and takes a ready
// instance out after two such probes, as before.
//
// Real traffic counts too: a successful answer the dependency gave a real call within the
// freshness window stands for a passed check, so no probe goes out while traffic is
// answered, and a probe that failed while real calls were answered (a busy store answers
// in order, the probe queued behind uploads) is no failure. A dead dependency answers
// nothing, so its probes still count and still flip the verdict.
//
// Used from every loop the admin server runs on; the lock guards a few fields and is
// never held across a wait. A check runs on the loop of the probe that started it and
// owns what it touches, so it may outlive this object.

#include "core/context.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace admin {

class ReadinessCheck {
 public:
  using Clock = std::chrono::steady_clock;
  using CheckFn = std::function<boost::asio::awaitable<core::Status>(core::Context)>;
  /// Called for each outcome that counts towards the verdict, with whether it passed: a
  /// check's pass, its failure, or a probe's wait that ended with the check unanswered
  /// (a late failure of a check already counted as failed is not counted again).
  using CheckedFn = std::function<void(bool passed)>;
  /// When the dependency last answered a real call; none before the first.
  using AnsweredFn = std::function<std::optional<Clock::time_point>()>;

  /// The longest a check waits for its answer by default: the ceiling of one answer
  /// from the store (an overloaded one was seen taking 10 to 30 s for a location).
  static constexpr Clock::duration kCheckDeadline = std::chrono::seconds(60);

  /// `wait` bounds how long a probe waits for a check; a verdict is reused for `freshFor`
  /// after its check ended (a check slower than the window must not make every probe a
  /// check). `answered` (may be empty) tells when real traffic last got an answer. A
  /// check runs under `lifetime` (ending it abandons the check uncounted) and
  /// `checkDeadline` at most.
  ReadinessCheck(CheckFn check, Clock::duration wait, Clock::duration freshFor,
                 CheckedFn checked = {}, AnsweredFn answered = {},
                 core::Context lifetime = core::Context::Background(),
                 Clock::duration checkDeadline = kCheckDeadline);
  ReadinessCheck(const ReadinessCheck&) = delete;
  ReadinessCheck& operator=(const ReadinessCheck&) = delete;
  ~ReadinessCheck();

  /// Passes at once when real traffic got an answer within the freshness window; else
  /// starts a check when the verdict is stale and none is out, waiting for it up to
  /// `wait`, then gives the verdict: none while ready, else the latest failure.
  boost::asio::awaitable<core::Status> Verdict(core::Context ctx);

  /// Shared with the check that is out (defined in the .cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace admin
