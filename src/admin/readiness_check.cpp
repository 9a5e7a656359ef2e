#include "admin/readiness_check.hpp"

#include "core/asio_context.hpp"
#include "core/duration_text.hpp"
#include "core/one_shot_event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <string>

namespace admin {
namespace {

namespace asio = boost::asio;

// Failed checks in a row that take a dependency that was ready out.
constexpr int kFailuresToFlip = 2;

std::string NoAnswerWithin(ReadinessCheck::Clock::duration d) {
  return "no answer within " + core::DurationText(d);
}

}  // namespace

struct ReadinessCheck::State {
  CheckFn check;
  Clock::duration wait;
  Clock::duration freshFor;
  CheckedFn checked;
  AnsweredFn answered;
  core::Context lifetime;
  Clock::duration checkDeadline;

  std::mutex mu;
  // The check that is out, if any: when it began, its end, and whether a failure was
  // counted for it while it was out.
  bool running = false;
  Clock::time_point started{};
  std::shared_ptr<core::SharedEvent> ended;
  bool failureCounted = false;
  // The verdict.
  bool everEnded = false;
  bool everPassed = false;
  Clock::time_point endedAt{};  // of the latest check or failure that counted
  int failuresInARow = 0;
  std::string lastFailure;

  /// Whether real traffic got an answer at or after `since`.
  bool AnsweredSince(Clock::time_point since) const {
    if (!answered) return false;
    const auto at = answered();
    return at && *at >= since;
  }
  bool StaleLocked(Clock::time_point now) const { return !everEnded || now - endedAt >= freshFor; }
  void PassedLocked(Clock::time_point at) {
    everEnded = true;
    everPassed = true;
    failuresInARow = 0;
    endedAt = at;
  }
  /// Counts a failed check, marking the check that is out as counted.
  void FailedLocked(Clock::time_point at, std::string why) {
    everEnded = true;
    endedAt = at;
    ++failuresInARow;
    lastFailure = std::move(why);
    failureCounted = true;
  }
  core::Status VerdictLocked() const {
    if (!everEnded) return core::Error("not checked yet");
    if (everPassed && failuresInARow < kFailuresToFlip) return core::Ok();
    return core::Error(lastFailure);
  }
  void Report(bool passed) const {
    if (checked) checked(passed);
  }
};

namespace {

// Runs one check to its end, however long the probe that started it waits, and records
// what it found.
asio::awaitable<void> RunCheck(std::shared_ptr<ReadinessCheck::State> s,
                               ReadinessCheck::Clock::time_point started) {
  core::Status st = co_await s->check(s->lifetime.WithTimeout(s->checkDeadline));
  // The dependency answered real calls while the check waited: it is busy, not gone.
  if (!st && s->AnsweredSince(started)) st = core::Ok();
  std::optional<bool> report;
  std::shared_ptr<core::SharedEvent> ended;
  {
    std::lock_guard lock(s->mu);
    s->running = false;
    ended = std::move(s->ended);
    const auto now = ReadinessCheck::Clock::now();
    if (st) {
      s->PassedLocked(now);
      report = true;
    } else if (!s->lifetime.Done()) {
      // A check abandoned at a stop says nothing about the dependency. A late failure
      // already counted while the check was out is not counted twice; its reason is
      // the better text.
      if (s->failureCounted) {
        s->lastFailure = st.error().Text();
      } else {
        s->FailedLocked(now, st.error().Text());
        report = false;
      }
    }
  }
  if (report) s->Report(*report);
  if (ended) ended->Fire();
}

asio::awaitable<core::Status> AwaitEnd(std::shared_ptr<core::SharedEvent> ended) {
  co_await ended->AsyncWait(asio::as_tuple(asio::use_awaitable));
  co_return core::Ok();
}

}  // namespace

ReadinessCheck::ReadinessCheck(CheckFn check, Clock::duration wait, Clock::duration freshFor,
                               CheckedFn checked, AnsweredFn answered, core::Context lifetime,
                               Clock::duration checkDeadline)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->wait = wait;
  state_->freshFor = freshFor;
  state_->checked = std::move(checked);
  state_->answered = std::move(answered);
  state_->lifetime = std::move(lifetime);
  state_->checkDeadline = std::max(checkDeadline, wait);
}

ReadinessCheck::~ReadinessCheck() = default;

asio::awaitable<core::Status> ReadinessCheck::Verdict(core::Context ctx) {
  const std::shared_ptr<State> s = state_;
  std::shared_ptr<core::SharedEvent> ended;
  Clock::time_point started;
  {
    std::lock_guard lock(s->mu);
    const auto now = Clock::now();
    if (s->AnsweredSince(now - s->freshFor)) {
      // Traffic got an answer within the window: as good as a check, and no probe
      // joins the queue of a busy dependency.
      s->PassedLocked(now);
      co_return core::Ok();
    }
    if (s->running) {
      // The check that is out has had a probe's wait and more: unanswered, it stands for
      // another failed check each time the verdict goes stale.
      if (!s->StaleLocked(now) || now - s->started < s->wait || s->AnsweredSince(s->started))
        co_return s->VerdictLocked();
      s->FailedLocked(now, NoAnswerWithin(now - s->started));
    } else if (s->StaleLocked(now)) {
      s->running = true;
      s->started = started = now;
      s->failureCounted = false;
      s->ended = ended = std::make_shared<core::SharedEvent>();
    } else {
      co_return s->VerdictLocked();
    }
  }
  if (!ended) {
    s->Report(false);
    std::lock_guard lock(s->mu);
    co_return s->VerdictLocked();
  }

  asio::co_spawn(co_await asio::this_coro::executor, RunCheck(s, started), asio::detached);
  // The probe waits a short while; the check goes on without it.
  co_await core::RunUnder(ctx.WithTimeout(s->wait), AwaitEnd(ended));
  bool report = false;
  {
    std::lock_guard lock(s->mu);
    // A probe that went away mid-check says nothing about the dependency.
    if (s->running && s->started == started && !ctx.Done() && !s->AnsweredSince(started)) {
      s->FailedLocked(Clock::now(), NoAnswerWithin(s->wait));
      report = true;
    }
  }
  if (report) s->Report(false);
  std::lock_guard lock(s->mu);
  co_return s->VerdictLocked();
}

}  // namespace admin
