#pragma once
// What the upload endpoints count when given a registry: files by kind and outcome, and
// the quiz lookups by outcome with their durations.

#include "core/error.hpp"
#include "metrics/registry.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace quiz_files {

class FilesMetrics {
 public:
  enum Kind : std::size_t { kImage, kScript, kStyle, kFont };

  explicit FilesMetrics(std::shared_ptr<metrics::Registry> registry);

  metrics::Registry& Registry() const { return *registry_; }
  /// `count` files of `kind` stored, or failed (read from the form or written to the store).
  void Uploads(std::size_t slot, Kind kind, bool stored, std::size_t count = 1);
  /// One lookup: found, or its failure as the answer tells it apart (not found, refused,
  /// failed: the store unavailable or the request cancelled).
  void Lookup(std::size_t slot, const std::optional<core::Error>& failure,
              std::chrono::steady_clock::duration took);

 private:
  std::shared_ptr<metrics::Registry> registry_;  // outlives the families it owns
  metrics::Counter& uploads_;
  metrics::Counter& lookups_;
  metrics::Histogram& lookup_seconds_;
};

}  // namespace quiz_files
