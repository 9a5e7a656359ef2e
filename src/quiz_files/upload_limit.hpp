#pragma once
// UploadLimit: how many uploads one account may start per minute on this instance, as
// token buckets kept per event loop. A connection and its requests live on one loop, so
// each loop's buckets are touched by its thread alone and need no lock. The instance's
// limit is shared out evenly: each loop refills at rate/loops and holds at most
// burst/loops tokens (at least one), so an account whose uploads spread over every loop
// gets the whole limit, and one whose uploads ride one connection gets a loop's share.

#include "core/loops.hpp"
#include "core/per_loop.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quiz_files {

class UploadLimit {
 public:
  using Clock = std::chrono::steady_clock;

  /// `perMinute` uploads per minute per account, `burst` at once; both above 0.
  UploadLimit(const core::Loops& loops, std::uint32_t perMinute, std::uint32_t burst);

  /// Takes one upload of `accountId` on loop `loop` (its thread only): nothing when it may
  /// go ahead, else the whole seconds until it could (at least 1). A loop outside the
  /// limit's loops is not limited.
  std::optional<std::chrono::seconds> Take(std::size_t loop, std::string_view accountId,
                                           Clock::time_point now = Clock::now());

  /// How many accounts' buckets loop `loop` holds now (its thread only).
  std::size_t AccountsHeld(std::size_t loop) const { return loops_[loop].byAccount.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point filled;
  };
  struct LoopBuckets {
    std::unordered_map<std::string, Bucket> byAccount;
    std::size_t sweepAt = kFirstSweep;
  };
  static constexpr std::size_t kFirstSweep = 1024;

  // Drops the buckets that are full again: they hold nothing a new bucket would not.
  void Sweep(LoopBuckets& buckets, Clock::time_point now) const;
  double TokensAt(const Bucket& bucket, Clock::time_point now) const;

  double perSecond_;  // one loop's refill
  double capacity_;   // one loop's burst
  core::PerLoop<LoopBuckets> loops_;
};

}  // namespace quiz_files
