/*
 * Turns outcomes into printable names, merges the tallies of several threads and picks quantiles.
 * A Tally's merge goes down into its kinds and slow connections: counts add up, samples are
 * appended unsorted, so a quantile taken afterwards covers every thread's samples. Nothing here
 * locks, so both tallies must be at rest while they merge.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>

namespace load {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNoToken:
      return "rejected: no token";
    case Kind::kBadSignature:
      return "rejected: bad signature";
    case Kind::kExpired:
      return "rejected: expired token";
    case Kind::kImages:
      return "images";
    case Kind::kCustomization:
      return "customization";
    case Kind::kCount:
      break;
  }
  return "?";
}

std::string StatusName(int status) {
  switch (status) {
    case kConnectFailed:
      return "connect failed";
    case kNoAnswer:
      return "no answer";
    case kTimedOut:
      return "timed out";
    default:
      return std::to_string(status);
  }
}

template <typename Map>
void AddCounts(Map& into, const Map& from) {
  // A status only `from` has seen starts at zero in `into`, so no count is dropped.
  for (const auto& [k, v] : from) into[k] += v;
}

template <typename T>
void Append(std::vector<T>& into, const std::vector<T>& from) {
  into.insert(into.end(), from.begin(), from.end());
}

void KindTally::Merge(const KindTally& o) {
  AddCounts(statuses, o.statuses);
  Append(latencyUs, o.latencyUs);
  bytesSent += o.bytesSent;
  objectsAnswered += o.objectsAnswered;
  retried += o.retried;
  retriesExhausted += o.retriesExhausted;
  Append(unavailableMs, o.unavailableMs);
}

void SlowTally::Merge(const SlowTally& o) {
  opened += o.opened;
  closedByService += o.closedByService;
  openAtEnd += o.openAtEnd;
  AddCounts(answers, o.answers);
  Append(openMs, o.openMs);
}

void Tally::Merge(const Tally& o) {
  for (std::size_t k = 0; k < kKinds; ++k) kinds[k].Merge(o.kinds[k]);
  slowHeads.Merge(o.slowHeads);
  slowBodies.Merge(o.slowBodies);
  AddCounts(unexpected, o.unexpected);
  Append(loopLagUs, o.loopLagUs);
}

std::uint64_t Tally::UnexpectedCount() const {
  std::uint64_t n = 0;
  for (const auto& [what, count] : unexpected) n += count;
  return n;
}

std::uint32_t Quantile(std::vector<std::uint32_t>& v, double q) {
  if (v.empty()) return 0;
  // The rank is rounded, not interpolated: with 10 samples and q = 0.99, 0.99 * 9 = 8.91 gives
  // index 9, the largest. A q above 1 would point past the end.
  const auto at = static_cast<std::size_t>(std::lround(q * static_cast<double>(v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

}  // namespace load
