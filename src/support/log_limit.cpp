/*
 * Counts calls per window in relaxed atomics; a refused call adds to the held-back total, and the
 * next admitted one takes that total away and leaves zero.
 */
#include "support/log_limit.hpp"

namespace support {

std::optional<std::uint64_t> LogLimit::Admit(Clock::time_point now) {
  const std::int64_t at = now.time_since_epoch().count();
  const std::int64_t window =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  std::int64_t start = windowStart_.load(std::memory_order_relaxed);
  if (start == 0 || at - start >= window) {
    // The caller that moves the window on also restarts its count.
    if (windowStart_.compare_exchange_strong(start, at, std::memory_order_relaxed))
      written_.store(0, std::memory_order_relaxed);
  }
  // fetch_add returns the count before this call: with a limit of 5, calls seeing 0 to 4 pass.
  if (written_.fetch_add(1, std::memory_order_relaxed) >= perSecond_) {
    heldBack_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return heldBack_.exchange(0, std::memory_order_relaxed);
}

}  // namespace support
