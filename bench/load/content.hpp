#pragma once
// The bytes the load sends. Every object is a 32-byte head unique to it (its serial)
// followed by a slice of one shared random pool, so hundreds of clients can send
// megabytes each without holding copies, and the stored copy can later be compared
// byte for byte against what was sent from the object's recipe alone.

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace load {

/// What identifies an object's bytes: they are rebuilt from it exactly.
struct Recipe {
  std::uint64_t serial = 0;
  std::uint64_t size = 0;
};

class ContentPool {
 public:
  static constexpr std::size_t kHeadSize = 32;

  /// Objects may have from kHeadSize up to `maxObject` bytes.
  explicit ContentPool(std::size_t maxObject);

  /// A recipe of `size` bytes (at least kHeadSize) with a serial never used before.
  Recipe Make(std::uint64_t size);
  std::string Head(const Recipe& r) const;
  std::string_view Tail(const Recipe& r) const;
  /// Whether `bytes` are exactly the object's; otherwise the first differing offset
  /// (or the shorter length) is put in `firstDifference`.
  bool Matches(const Recipe& r, std::string_view bytes, std::uint64_t& firstDifference) const;

 private:
  std::size_t maxObject_;
  std::string pool_;
  std::atomic<std::uint64_t> serial_{1};
};

/// A size drawn evenly on a logarithmic scale between `lo` and `hi`, so that small and
/// large objects both occur often.
std::uint64_t LogUniform(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi);

}  // namespace load
