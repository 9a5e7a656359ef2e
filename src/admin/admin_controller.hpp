#pragma once
// The routes of the admin listener, served without authentication on an address of
// their own: GET /metrics (the Prometheus text format), GET /healthz (the loops answer)
// and GET /readyz (the service listens, is not shutting down, and the quiz store
// answers a ping).

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/controller.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace metrics {
class Registry;
}

namespace admin {

struct AdminDeps {
  std::shared_ptr<metrics::Registry> metrics;
  /// Whether the service's own listener is open.
  std::function<bool()> listening;
  /// Whether shutdown has begun (the run context has ended).
  std::function<bool()> stopping;
  /// Pings the quiz store under the context it is given.
  std::function<boost::asio::awaitable<core::Status>(core::Context)> pingQuizStore;
  /// How long /readyz waits for the ping.
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(1);
};

class AdminController final : public http::Controller {
 public:
  explicit AdminController(AdminDeps deps) : deps_(std::move(deps)) {}

  /// No prefix: the routes are /metrics, /healthz and /readyz.
  std::string Name() const override { return ""; }
  void Register(http::Router& router) override;

  // The route handlers; public for tests, which call them on a fake request.
  boost::asio::awaitable<core::Status> Metrics(http::RequestContext& c);
  boost::asio::awaitable<core::Status> Healthz(http::RequestContext& c);
  /// 200 "ok", or 503 with the reason: "shutting down", "not listening", or the ping's
  /// failure after "quiz store: ".
  boost::asio::awaitable<core::Status> Readyz(http::RequestContext& c);

 private:
  AdminDeps deps_;
};

}  // namespace admin
