/*
 * Limits uploads with token buckets that are refilled by arithmetic when read, not by a timer.
 * Take finds or makes the account's bucket on the given loop, brings it up to date through
 * TokensAt, then spends a token or works out the wait. Now and then it calls Sweep to shed full
 * buckets.
 */
#include "quiz_files/upload_limit.hpp"

#include <algorithm>
#include <cmath>

namespace quiz_files {

// With 60 per minute, a burst of 10 and 4 loops, each loop refills 0.25 tokens a second and holds
// 2.5. The floor of 1 matters because a smaller capacity could never pay for an upload.
UploadLimit::UploadLimit(const core::Loops& loops, std::uint32_t perMinute, std::uint32_t burst)
    : perSecond_(static_cast<double>(perMinute) / 60.0 /
                 static_cast<double>(std::max<std::size_t>(1, loops.Size()))),
      capacity_(std::max(1.0, static_cast<double>(burst) /
                                  static_cast<double>(std::max<std::size_t>(1, loops.Size())))),
      loops_(loops) {}

double UploadLimit::TokensAt(const Bucket& bucket, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - bucket.filled).count();
  return std::min(capacity_, bucket.tokens + std::max(0.0, elapsed) * perSecond_);
}

void UploadLimit::Sweep(LoopBuckets& buckets, Clock::time_point now) const {
  std::erase_if(buckets.byAccount,
                [&](const auto& entry) { return TokensAt(entry.second, now) >= capacity_; });
  // Doubling the surviving count spaces sweeps out as the map grows, so their full scans stay
  // rare.
  buckets.sweepAt = std::max(kFirstSweep, 2 * buckets.byAccount.size());
}

std::optional<std::chrono::seconds> UploadLimit::Take(std::size_t loop, std::string_view accountId,
                                                      Clock::time_point now) {
  if (loop >= loops_.Size()) return std::nullopt;
  LoopBuckets& buckets = loops_[loop];
  auto [at, made] = buckets.byAccount.try_emplace(std::string(accountId));
  Bucket& bucket = at->second;
  bucket.tokens = made ? capacity_ : TokensAt(bucket, now);
  bucket.filled = now;
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    // The bucket just charged is below capacity, so this sweep keeps it.
    if (buckets.byAccount.size() >= buckets.sweepAt) Sweep(buckets, now);
    return std::nullopt;
  }
  // With 0.4 tokens at 0.25 a second the wait is 0.6 / 0.25 = 2.4, rounded up to 3 seconds;
  // rounding down would invite a retry that is refused again.
  const double wait = std::ceil((1.0 - bucket.tokens) / perSecond_);
  return std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(wait)));
}

}  // namespace quiz_files
