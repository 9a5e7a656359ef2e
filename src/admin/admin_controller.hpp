#pragma once
// The routes of the admin listener, served without authentication on an address of
// their own, each for GET and for HEAD (the same head, no body): /metrics (the
// Prometheus text format), /healthz (the loops answer: liveness, nothing else) and
// /readyz (the service listens, is neither draining nor shutting down, its token key
// parses, and the quiz store and the object store answer).

#include "admin/readiness_check.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/controller.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace metrics {
class Counter;
class Registry;
}  // namespace metrics

namespace admin {

struct AdminDeps {
  std::shared_ptr<metrics::Registry> metrics;
  /// Where each dependency check is counted (AddReadinessChecks on metrics); null: not
  /// counted.
  metrics::Counter* readinessChecks = nullptr;
  /// Whether the service's own listener is open.
  std::function<bool()> listening;
  /// Whether shutdown has begun (the run context has ended, and no drain runs).
  std::function<bool()> stopping;
  /// Whether the service drains before a stop; empty: it never does.
  std::function<bool()> draining;
  /// Whether the token key is usable now; the failure names the variable. Empty: not
  /// checked.
  std::function<core::Status()> checkTokenKey;
  /// Pings the quiz store under the context it is given.
  std::function<boost::asio::awaitable<core::Status>(core::Context)> pingQuizStore;
  /// Asks the object store a cheap authenticated question; empty: not checked.
  std::function<boost::asio::awaitable<core::Status>(core::Context)> checkObjectStore;
  /// When each store last answered a real call; empty: never counted. An answer within
  /// checkFreshFor stands for a check (see ReadinessCheck).
  ReadinessCheck::AnsweredFn quizStoreAnswered;
  ReadinessCheck::AnsweredFn objectStoreAnswered;
  /// How long /readyz waits for the ping, and for the object store's answer; a check
  /// that outlasts the wait goes on, and a late answer still counts (see ReadinessCheck).
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(1);
  std::chrono::steady_clock::duration objectStoreTimeout = std::chrono::seconds(2);
  /// What the checks run under: ending it (the service stops) abandons them.
  core::Context checksUnder = core::Context::Background();
  /// How long a dependency's verdict is reused by later probes.
  std::chrono::steady_clock::duration checkFreshFor = std::chrono::seconds(2);
};

/// Registers the family of the readiness checks in `registry`.
metrics::Counter& AddReadinessChecks(metrics::Registry& registry);

class AdminController final : public http::Controller {
 public:
  explicit AdminController(AdminDeps deps);

  /// No prefix: the routes are /metrics, /healthz and /readyz.
  std::string Name() const override { return ""; }
  void Register(http::Router& router) override;

  // The route handlers; public for tests, which call them on a fake request.
  boost::asio::awaitable<core::Status> Metrics(http::RequestContext& c);
  boost::asio::awaitable<core::Status> Healthz(http::RequestContext& c);
  /// 200 "ok", or 503 with the first reason met: "shutting down", "draining", "not
  /// listening", the token key's failure, or a dependency's after "quiz store: " or
  /// "object store: ".
  boost::asio::awaitable<core::Status> Readyz(http::RequestContext& c);

 private:
  /// "shutting down" or "draining" once the service has begun to stop.
  std::optional<std::string> StopReason() const;

  AdminDeps deps_;
  std::unique_ptr<ReadinessCheck> quizStore_;    // null without a ping
  std::unique_ptr<ReadinessCheck> objectStore_;  // null when not checked
};

}  // namespace admin
