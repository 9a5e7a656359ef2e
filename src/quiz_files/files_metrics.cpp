/*
 * Registers the upload and lookup families once, at construction, and then turns each event into a
 * slot and a series index for them. The references it keeps point into the registry, which the
 * shared pointer holds alive. Callers supply the slot, so recording needs no lookup by name.
 */
#include "quiz_files/files_metrics.hpp"

namespace quiz_files {

// The registry must not be null. Its member is initialised first, and the families are registered
// through it because the parameter has been moved from.
FilesMetrics::FilesMetrics(std::shared_ptr<metrics::Registry> registry, bool countRefusals)
    : registry_(std::move(registry)),
      uploads_(registry_->AddCounter(
          "quiz_assets_uploads_total", "Uploaded files, by kind and outcome (stored or failed).",
          {{"kind", {"image", "script", "style", "font"}}, {"outcome", {"stored", "failed"}}})),
      lookups_(registry_->AddCounter(
          "quiz_assets_quiz_lookups_total",
          "Quiz lookups, by outcome: found; not_found and refused (answered 406); failed "
          "(answered 503: the store unavailable or the request cancelled).",
          {{"outcome", {"found", "not_found", "refused", "failed"}}})),
      lookupSeconds_(registry_->AddHistogram("quiz_assets_quiz_lookup_duration_seconds",
                                             "Time a quiz lookup took, whatever its outcome.", {},
                                             metrics::DurationBuckets())),
      lookupsInFlight_(registry_->AddGauge("quiz_assets_quiz_lookups_in_flight",
                                           "Quiz lookups waiting for their answer now.")) {
  // Only with a limit set, so that without one the metrics stay what they were.
  if (countRefusals) {
    refused_ = &registry_->AddCounter("quiz_assets_uploads_rate_limited_total",
                                      "Uploads refused (answered 429) by UPLOAD_RATE_LIMIT.");
  }
}

void FilesMetrics::Refused(std::size_t slot) {
  // Without labels the family has a single series, 0.
  if (refused_) refused_->Add(slot, 0);
}

void FilesMetrics::Uploads(std::size_t slot, Kind kind, bool stored, std::size_t count) {
  if (count == 0) return;
  // Kind's enumerators must keep the order of the "kind" values above: a failed style is {2, 1},
  // series 2 * 2 + 1 = 5.
  uploads_.Add(slot, uploads_.Labels().Index({kind, stored ? 0u : 1u}), count);
}

void FilesMetrics::Lookup(std::size_t slot, LookupOutcome outcome,
                          std::chrono::steady_clock::duration took) {
  // The outcome's number is used directly as the series, so the enum and the "outcome" values must
  // stay in the same order.
  lookups_.Add(slot, static_cast<std::size_t>(outcome));
  // Converted to seconds to match the bucket bounds: 250 ms is observed as 0.25.
  lookupSeconds_.Observe(slot, 0, std::chrono::duration<double>(took).count());
}

}  // namespace quiz_files
