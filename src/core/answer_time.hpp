#pragma once
// When a dependency last answered a real call: marked by the client that made the call,
// read by readiness, which counts a recent answer as the dependency answering (a busy
// dependency answers traffic while a probe queued behind it times out).
//
// Marked from every loop at once; a relaxed atomic is enough, since readers only compare
// the time with their own clock. A mark within kGranularity of the stored one is skipped,
// so loops answering at a high rate do not all write the same cache line.

#include <atomic>
#include <chrono>
#include <optional>

namespace core {

class AnswerTime {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kGranularity = std::chrono::milliseconds(10);

  void Mark() noexcept {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep before = ticks_.load(std::memory_order_relaxed);
    if (before == kNever || now - before >= kGranularity.count()) {
      ticks_.store(now, std::memory_order_relaxed);
    }
  }

  /// The latest mark; none before the first.
  std::optional<Clock::time_point> Latest() const noexcept {
    const Clock::rep ticks = ticks_.load(std::memory_order_relaxed);
    if (ticks == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }

 private:
  static constexpr Clock::rep kNever = 0;  // the steady clock counts from boot
  std::atomic<Clock::rep> ticks_{kNever};
};

}  // namespace core
