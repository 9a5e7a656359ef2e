#pragma once
// What the clients count. Each driver thread has its own Tally (no locks on the load's
// path); the threads' tallies are merged once the load has ended.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace load {

enum class Kind { kNoToken, kBadSignature, kExpired, kImages, kCustomization, kCount };
inline constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::kCount);
const char* KindName(Kind k);

/// Outcomes that are no HTTP status.
inline constexpr int kConnectFailed = -1;
inline constexpr int kNoAnswer = -2;  // the connection ended before a whole answer
inline constexpr int kTimedOut = -3;  // no whole answer within the request's deadline
std::string StatusName(int status);

struct KindTally {
  std::map<int, std::uint64_t> statuses;
  std::vector<std::uint32_t> latencyUs;
  std::uint64_t bytesSent = 0;
  std::uint64_t objectsAnswered = 0;  // objects named by 200 answers
  /// 503 answers with Retry-After that were sent again, and the requests whose retries
  /// ran out on such an answer (their final 503 is in `statuses`).
  std::uint64_t retried = 0;
  std::uint64_t retriesExhausted = 0;
  /// When each 503 came (retried or final), in ms since the run began.
  std::vector<std::uint32_t> unavailableMs;
  void Merge(const KindTally& o);
};

/// A connection that dribbles its request: how it ended.
struct SlowTally {
  std::uint64_t opened = 0;
  std::uint64_t closedByService = 0;
  std::uint64_t openAtEnd = 0;
  std::map<int, std::uint64_t> answers;  // status of an answer read before the close
  std::vector<std::uint32_t> openMs;     // connect to close, of those the service closed
  void Merge(const SlowTally& o);
};

struct Tally {
  std::array<KindTally, kKinds> kinds;
  SlowTally slowHeads, slowBodies;
  /// Unexpected answers: "kind status: body" to how often.
  std::map<std::string, std::uint64_t> unexpected;
  /// How late the thread's event loop ran a timer: a driver that keeps up stays low.
  std::vector<std::uint32_t> loopLagUs;
  void Merge(const Tally& o);
  std::uint64_t UnexpectedCount() const;
};

/// The q-quantile (0..1) of `v`, sorted in place; 0 for none.
std::uint32_t Quantile(std::vector<std::uint32_t>& v, double q);

}  // namespace load
