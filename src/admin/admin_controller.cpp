#include "admin/admin_controller.hpp"

#include "http/request_context.hpp"
#include "metrics/registry.hpp"

namespace admin {
using http::AnswerText;

void AdminController::Register(http::Router& router) {
  router.Add("GET", "/metrics", [this](http::RequestContext& c) { return Metrics(c); });
  router.Add("GET", "/healthz", [this](http::RequestContext& c) { return Healthz(c); });
  router.Add("GET", "/readyz", [this](http::RequestContext& c) { return Readyz(c); });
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

boost::asio::awaitable<core::Status> AdminController::Readyz(http::RequestContext& c) {
  if (deps_.stopping && deps_.stopping()) {
    AnswerText(c, 503, "shutting down");
    co_return core::Ok();
  }
  if (!deps_.listening || !deps_.listening()) {
    AnswerText(c, 503, "not listening");
    co_return core::Ok();
  }
  if (!deps_.pingQuizStore) {
    AnswerText(c, 503, "quiz store: not configured");
    co_return core::Ok();
  }
  const auto pinged = co_await deps_.pingQuizStore(c.Context().WithTimeout(deps_.pingTimeout));
  if (!pinged) {
    AnswerText(c, 503, "quiz store: " + pinged.error().Text());
    co_return core::Ok();
  }
  // Shutdown may have begun while the ping ran.
  if (deps_.stopping && deps_.stopping()) {
    AnswerText(c, 503, "shutting down");
    co_return core::Ok();
  }
  AnswerText(c, 200, "ok");
  co_return core::Ok();
}

}  // namespace admin
