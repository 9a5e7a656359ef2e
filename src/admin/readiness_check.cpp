#include "admin/readiness_check.hpp"

namespace admin {
namespace {

// Failed checks in a row that take a dependency that was ready out.
constexpr int kFailuresToFlip = 2;

}  // namespace

ReadinessCheck::ReadinessCheck(CheckFn check, Clock::duration timeout, Clock::duration freshFor,
                               CheckedFn checked)
    : check_(std::move(check)),
      timeout_(timeout),
      freshFor_(freshFor),
      checked_(std::move(checked)) {}

boost::asio::awaitable<core::Status> ReadinessCheck::Verdict(core::Context ctx) {
  bool runs = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // Before any check has ended there is no verdict to reuse: every caller checks.
    if (!everEnded_ || (!running_ && now - ended_ >= freshFor_)) {
      runs = true;
      running_ = true;
    }
  }
  if (runs) {
    const core::Status st = co_await check_(ctx.WithTimeout(timeout_));
    // A probe that went away mid-check says nothing about the dependency.
    const bool counts = !ctx.Done() || st;
    {
      std::lock_guard lock(mu_);
      running_ = false;
      if (counts) {
        everEnded_ = true;
        ended_ = Clock::now();
        if (st) {
          everPassed_ = true;
          failuresInARow_ = 0;
        } else {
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
