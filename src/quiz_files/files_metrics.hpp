#pragma once
// What the upload endpoints count when given a registry: files by kind and outcome, and
// the quiz lookups by outcome with their durations, and those under way now.

#include "metrics/registry.hpp"
#include "quiz_files/lookup_outcome.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace quiz_files {

class FilesMetrics {
 public:
  enum Kind : std::size_t { kImage, kScript, kStyle, kFont };

  /// `countRefusals`: the uploads an UploadLimit refuses have a counter of their own.
  explicit FilesMetrics(std::shared_ptr<metrics::Registry> registry, bool countRefusals = false);

  metrics::Registry& Registry() const { return *registry_; }
  /// `count` files of `kind` stored, or failed (read from the form or written to the store).
  void Uploads(std::size_t slot, Kind kind, bool stored, std::size_t count = 1);
  /// One lookup and how it ended.
  void Lookup(std::size_t slot, LookupOutcome outcome, std::chrono::steady_clock::duration took);
  /// One upload refused by the rate limit (counted only with countRefusals).
  void Refused(std::size_t slot);
  /// A lookup under way, for as long as the hold lives.
  metrics::GaugeHold LookupStarted(std::size_t slot) { return {lookupsInFlight_, slot}; }

 private:
  std::shared_ptr<metrics::Registry> registry_;  // outlives the families it owns
  metrics::Counter& uploads_;
  metrics::Counter& lookups_;
  metrics::Histogram& lookupSeconds_;
  metrics::Gauge& lookupsInFlight_;
  metrics::Counter* refused_ = nullptr;
};

}  // namespace quiz_files
