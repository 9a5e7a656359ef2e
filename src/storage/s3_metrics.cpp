/*
 * Records the traffic to the store in four metric families, all labelled by operation. OperationOf
 * derives the label position from a request's method, key and query names; each recording method
 * calls it afresh, so a request stays under one label as long as those do not change. The
 * constructor registers the families, and the other methods only update them.
 */
#include "storage/s3_metrics.hpp"

#include "storage/s3_client.hpp"

#include <algorithm>

namespace storage {
namespace {

// The values index kOperations, so both lists must keep the same order and length.
enum Operation : std::size_t {
  kPutObject,
  kCreateMultipartUpload,
  kUploadPart,
  kCompleteMultipartUpload,
  kAbortMultipartUpload,
  kGetBucketLocation,
  kOther,
};

const std::vector<std::string> kOperations = {"PutObject",
                                              "CreateMultipartUpload",
                                              "UploadPart",
                                              "CompleteMultipartUpload",
                                              "AbortMultipartUpload",
                                              "GetBucketLocation",
                                              "other"};

// 0 (no answer: the connection failed or timed out) is "error".
std::size_t StatusClass(int status) {
  // Positions follow the status_class label values in the constructor: 404 gives 4 - 1 = 3, "4xx",
  // and 5 is "error".
  if (status < 100 || status > 599) return 5;
  return static_cast<std::size_t>(status / 100 - 1);
}

}  // namespace

std::size_t OperationOf(std::string_view method, bool hasKey,
                        const std::vector<std::pair<std::string, std::string>>& query) {
  // Only the name counts, so a parameter with an empty value is found too.
  const auto has = [&](std::string_view name) {
    return std::any_of(query.begin(), query.end(), [&](const auto& q) { return q.first == name; });
  };
  if (!hasKey) return method == "GET" && has("location") ? kGetBucketLocation : kOther;
  if (method == "PUT") return has("partNumber") ? kUploadPart : kPutObject;
  if (method == "POST") {
    if (has("uploads")) return kCreateMultipartUpload;
    if (has("uploadId")) return kCompleteMultipartUpload;
  }
  if (method == "DELETE" && has("uploadId")) return kAbortMultipartUpload;
  return kOther;
}

// The registry must not be null. It is moved into registry_, which is declared first and so is
// ready when the families are added through it; the parameter is empty by then.
S3Metrics::S3Metrics(std::shared_ptr<metrics::Registry> registry)
    : registry_(std::move(registry)),
      requests_(registry_->AddCounter(
          "quiz_assets_s3_requests_total",
          "Requests sent to the object store (every attempt), by operation and status class "
          "(\"error\": no answer).",
          {{"operation", kOperations},
           {"status_class", {"1xx", "2xx", "3xx", "4xx", "5xx", "error"}}})),
      retries_(registry_->AddCounter("quiz_assets_s3_request_retries_total",
                                     "Attempts repeated after a failed one, by operation.",
                                     {{"operation", kOperations}})),
      seconds_(registry_->AddHistogram("quiz_assets_s3_request_duration_seconds",
                                       "Time of one attempt, by operation.",
                                       {{"operation", kOperations}}, metrics::DurationBuckets())),
      inFlight_(registry_->AddGauge(
          "quiz_assets_s3_requests_in_flight",
          "Requests to the object store under way now, retries and the waits between them "
          "included, by operation.",
          {{"operation", kOperations}})) {}

void S3Metrics::Attempt(std::size_t slot, const S3Request& req, int status,
                        std::chrono::steady_clock::duration took) {
  const std::size_t op = OperationOf(req.method, !req.key.empty(), req.query);
  // The positions go in the order the labels were declared, operation first: an UploadPart
  // answered with 503 is {2, 4}.
  requests_.Add(slot, requests_.Labels().Index({op, StatusClass(status)}));
  // Converted to seconds with a fraction, so 250 ms is observed as 0.25.
  seconds_.Observe(slot, op, std::chrono::duration<double>(took).count());
}

metrics::GaugeHold S3Metrics::CallStarted(std::size_t slot, const S3Request& req) {
  return {inFlight_, slot, OperationOf(req.method, !req.key.empty(), req.query)};
}

// Leaves requests_ and seconds_ alone; the repeated attempt reaches those only through its own
// Attempt call.
void S3Metrics::Retry(std::size_t slot, const S3Request& req) {
  retries_.Add(slot, OperationOf(req.method, !req.key.empty(), req.query));
}

}  // namespace storage
