#pragma once
// A limit on how many records of one kind are written per second, so that a failure
// repeated by every request cannot flood the log. Lock-free: any thread may ask.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace support {

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  /// At most `perSecond` records in each one-second window (opened by the first record
  /// after the previous window ended).
  explicit LogLimit(std::uint32_t perSecond) : perSecond_(perSecond) {}

  /// Whether a record may be written at `now`: if so, how many were held back since
  /// the last one written (which the record reports); if not, nothing, and this one is
  /// counted as held back. Under concurrent calls a window may let a few more through.
  std::optional<std::uint64_t> Admit(Clock::time_point now = Clock::now());

 private:
  const std::uint32_t perSecond_;
  std::atomic<std::int64_t> windowStart_{0};  // nanoseconds of Clock; 0: none yet
  std::atomic<std::uint32_t> written_{0};
  std::atomic<std::uint64_t> heldBack_{0};
};

}  // namespace support
