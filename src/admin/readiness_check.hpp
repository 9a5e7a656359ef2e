#pragma once
// One dependency's part in readiness: its check, run at most once per freshness window
// whoever asks, and a verdict that does not flip on one blip. A dependency is ready once
// a check has passed, and stays ready until two checks in a row have failed: a balancer
// probing every instance must not take them all out at once for one slow answer. Until
// its first check has passed it is not ready.
//
// Real traffic counts too: a successful answer the dependency gave a real call within the
// freshness window stands for a passed check, so no probe goes out while traffic is
// answered, and a probe that failed while real calls were answered (a busy store answers
// in order, the probe queued behind uploads) is no failure. A dead dependency answers
// nothing, so its probes still count and still flip the verdict.
//
// Used from every loop the admin server runs on; the lock guards a few fields and is
// never held across a wait.

#include "core/context.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace admin {

class ReadinessCheck {
 public:
  using Clock = std::chrono::steady_clock;
  using CheckFn = std::function<boost::asio::awaitable<core::Status>(core::Context)>;
  /// Called once each check has ended, with whether it passed.
  using CheckedFn = std::function<void(bool passed)>;
  /// When the dependency last answered a real call; none before the first.
  using AnsweredFn = std::function<std::optional<Clock::time_point>()>;

  /// `timeout` bounds one check; a verdict is reused for `freshFor` after its check ended
  /// (a check slower than the window must not make every probe a check). `answered`
  /// (may be empty) tells when real traffic last got an answer.
  ReadinessCheck(CheckFn check, Clock::duration timeout, Clock::duration freshFor,
                 CheckedFn checked = {}, AnsweredFn answered = {});
  ReadinessCheck(const ReadinessCheck&) = delete;
  ReadinessCheck& operator=(const ReadinessCheck&) = delete;

  /// Passes at once when real traffic got an answer within the freshness window; else
  /// runs the check when the last one is stale and none is running (or none has ever
  /// ended), then gives the verdict: none while ready, else the latest check's failure.
  boost::asio::awaitable<core::Status> Verdict(core::Context ctx);

 private:
  core::Status VerdictLocked() const;
  /// Whether real traffic got an answer at or after `since`.
  bool AnsweredSince(Clock::time_point since) const;
  void PassedLocked(Clock::time_point at);

  CheckFn check_;
  Clock::duration timeout_;
  Clock::duration freshFor_;
  CheckedFn checked_;
  AnsweredFn answered_;

  mutable std::mutex mu_;
  bool running_ = false;
  bool everEnded_ = false;
  bool everPassed_ = false;
  Clock::time_point ended_{};  // of the latest check that counted
  int failuresInARow_ = 0;
  std::string lastFailure_;
};

}  // namespace admin
