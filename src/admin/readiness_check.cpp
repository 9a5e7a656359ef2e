#include "admin/readiness_check.hpp"

namespace admin {
namespace {

// Failed checks in a row that take a dependency that was ready out.
constexpr int kFailuresToFlip = 2;

}  // namespace

ReadinessCheck::ReadinessCheck(CheckFn check, Clock::duration timeout, Clock::duration freshFor,
                               CheckedFn checked, AnsweredFn answered)
    : check_(std::move(check)),
      timeout_(timeout),
      freshFor_(freshFor),
      checked_(std::move(checked)),
      answered_(std::move(answered)) {}

bool ReadinessCheck::AnsweredSince(Clock::time_point since) const {
  if (!answered_) return false;
  const auto at = answered_();
  return at && *at >= since;
}

void ReadinessCheck::PassedLocked(Clock::time_point at) {
  everEnded_ = true;
  everPassed_ = true;
  failuresInARow_ = 0;
  ended_ = at;
}

boost::asio::awaitable<core::Status> ReadinessCheck::Verdict(core::Context ctx) {
  bool runs = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (AnsweredSince(now - freshFor_)) {
      // Traffic got an answer within the window: as good as a check, and no probe
      // joins the queue of a busy dependency.
      PassedLocked(now);
      co_return core::Ok();
    }
    // Before any check has ended there is no verdict to reuse: every caller checks.
    if (!everEnded_ || (!running_ && now - ended_ >= freshFor_)) {
      runs = true;
      running_ = true;
    }
  }
  if (runs) {
    const auto started = Clock::now();
    core::Status st = co_await check_(ctx.WithTimeout(timeout_));
    // The dependency answered real calls while the probe waited: it is busy, not gone.
    if (!st && AnsweredSince(started)) st = core::Ok();
    // A probe that went away mid-check says nothing about the dependency.
    const bool counts = !ctx.Done() || st;
    {
      std::lock_guard lock(mu_);
      running_ = false;
      if (counts) {
        if (st) {
          PassedLocked(Clock::now());
        } else {
          everEnded_ = true;
          ended_ = Clock::now();
          ++failuresInARow_;
          lastFailure_ = st.error().Text();
        }
      }
    }
    if (counts && checked_) checked_(st.has_value());
    if (!counts) co_return st;
  }
  std::lock_guard lock(mu_);
  co_return VerdictLocked();
}

core::Status ReadinessCheck::VerdictLocked() const {
  if (!everEnded_) return core::Error("not checked yet");
  if (everPassed_ && failuresInARow_ < kFailuresToFlip) return core::Ok();
  return core::Error(lastFailure_);
}

}  // namespace admin
