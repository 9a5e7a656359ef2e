#pragma once
// What the S3 client counts when given a registry: every request sent to the store (each
// attempt) by operation and status class, with its duration, the retries, and the
// requests under way now (their attempts and the waits between them).

#include "metrics/registry.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace storage {

struct S3Request;

class S3Metrics {
 public:
  explicit S3Metrics(std::shared_ptr<metrics::Registry> registry);

  metrics::Registry& Registry() const { return *registry_; }
  /// One attempt of `req`: `status` is the store's answer, 0 when none came.
  void Attempt(std::size_t slot, const S3Request& req, int status,
               std::chrono::steady_clock::duration took);
  void Retry(std::size_t slot, const S3Request& req);
  /// `req` under way, its retries included, for as long as the hold lives.
  metrics::GaugeHold CallStarted(std::size_t slot, const S3Request& req);

 private:
  std::shared_ptr<metrics::Registry> registry_;  // outlives the families it owns
  metrics::Counter& requests_;
  metrics::Counter& retries_;
  metrics::Histogram& seconds_;
  metrics::Gauge& inFlight_;
};

/// The S3 API operation `method` with these query keys is (PutObject, UploadPart, ...),
/// as the label position of S3Metrics' operation label.
std::size_t OperationOf(std::string_view method, bool hasKey,
                        const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace storage
