/*
 * Answers the admin routes from callbacks and a metrics registry handed in at construction. The
 * constructor wraps each configured dependency call in a ReadinessCheck, whose outcomes feed one
 * shared counter. Register binds the handlers, and Readyz then walks its conditions in order and
 * answers with the first that fails. Probes share the two checks, so a verdict reached for one can
 * serve the next.
 */
#include "admin/admin_controller.hpp"

#include "http/request_context.hpp"
#include "metrics/registry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace admin {
using http::AnswerText;

namespace {

// Counts each dependency check by outcome, so that a probe's verdict can be read against
// the checks behind it.
ReadinessCheck::CheckedFn CountChecks(const AdminDeps& deps, std::size_t check) {
  // An empty callback turns counting off: ReadinessCheck tests it before calling.
  if (!deps.metrics || !deps.readinessChecks) return {};
  // Holding the shared_ptr keeps the registry alive while a check that outlasts its probe can
  // still report.
  return [registry = deps.metrics, counter = deps.readinessChecks, check](bool passed) {
    // The indexes follow the label order in AddReadinessChecks: a failed object store check gives
    // {1, 1}, object_store and failed. Reordering either side alone would miscount.
    counter->Add(registry->SlotHere(), counter->Labels().Index({check, passed ? 0u : 1u}));
  };
}

}  // namespace

metrics::Counter& AddReadinessChecks(metrics::Registry& registry) {
  return registry.AddCounter(
      "quiz_assets_readiness_checks_total",
      "Dependency checks run for readiness, by dependency and outcome.",
      {{"check", {"quiz_store", "object_store"}}, {"outcome", {"passed", "failed"}}});
}

AdminController::AdminController(AdminDeps deps) : deps_(std::move(deps)) {
  // Reads deps_, since the parameter has been moved from. Without a ping the pointer stays null,
  // which Readyz answers with 503, whereas a null object store is skipped.
  if (deps_.pingQuizStore) {
    quizStore_ = std::make_unique<ReadinessCheck>(deps_.pingQuizStore, deps_.pingTimeout,
                                                  deps_.checkFreshFor, CountChecks(deps_, 0),
                                                  deps_.quizStoreAnswered, deps_.checksUnder);
  }
  if (deps_.checkObjectStore) {
    objectStore_ = std::make_unique<ReadinessCheck>(
        deps_.checkObjectStore, deps_.objectStoreTimeout, deps_.checkFreshFor,
        CountChecks(deps_, 1), deps_.objectStoreAnswered, deps_.checksUnder);
  }
}

void AdminController::Register(http::Router& router) {
  // HEAD runs the same handler; the server sends its head alone, Content-Length included.
  for (const char* method : {"GET", "HEAD"}) {
    // The handlers capture this, so the controller must outlive the routes.
    router.Add(method, "/metrics", [this](http::RequestContext& c) { return Metrics(c); });
    router.Add(method, "/healthz", [this](http::RequestContext& c) { return Healthz(c); });
    router.Add(method, "/readyz", [this](http::RequestContext& c) { return Readyz(c); });
  }
}

boost::asio::awaitable<core::Status> AdminController::Metrics(http::RequestContext& c) {
  c.SetStatus(200);
  c.SetBody(deps_.metrics ? deps_.metrics->Exposition() : std::string(),
            metrics::kExpositionContentType);
  co_return core::Ok();
}

boost::asio::awaitable<core::Status> AdminController::Healthz(http::RequestContext& c) {
  // Answering at all means a loop ran this handler.
  AnswerText(c, 200, "ok");
  co_return core::Ok();
}

std::optional<std::string> AdminController::StopReason() const {
  // Shutdown is tested first, so it wins when both hold; an empty callback counts as false.
  if (deps_.stopping && deps_.stopping()) return "shutting down";
  if (deps_.draining && deps_.draining()) return "draining";
  return std::nullopt;
}

boost::asio::awaitable<core::Status> AdminController::Readyz(http::RequestContext& c) {
  if (auto reason = StopReason()) {
    AnswerText(c, 503, std::move(*reason));
    // Ok here means the answer was written; the 503 is no handler error.
    co_return core::Ok();
  }
  // Unlike the stop callbacks, an empty one here fails the probe.
  if (!deps_.listening || !deps_.listening()) {
    AnswerText(c, 503, "not listening");
    co_return core::Ok();
  }
  if (deps_.checkTokenKey) {
    if (auto key = deps_.checkTokenKey(); !key) {
      AnswerText(c, 503, key.error().Text());
      co_return core::Ok();
    }
  }
  if (!quizStore_) {
    AnswerText(c, 503, "quiz store: not configured");
    co_return core::Ok();
  }
  // The stores are asked one after the other, so by default a probe may wait about 1 s here and 2
  // s below, 3 s in all. A failure here leaves the object store unasked.
  if (const auto pinged = co_await quizStore_->Verdict(c.Context()); !pinged) {
    AnswerText(c, 503, "quiz store: " + pinged.error().Text());
    co_return core::Ok();
  }
  if (objectStore_) {
    if (const auto asked = co_await objectStore_->Verdict(c.Context()); !asked) {
      AnswerText(c, 503, "object store: " + asked.error().Text());
      co_return core::Ok();
    }
  }
  // A stop may have begun while the checks ran.
  if (auto reason = StopReason()) {
    AnswerText(c, 503, std::move(*reason));
    co_return core::Ok();
  }
  AnswerText(c, 200, "ok");
  co_return core::Ok();
}

}  // namespace admin
