#pragma once
// The component wiring: builds, in a fixed order, what the HTTP server serves, and
// hands the runner the controllers and the closer of the quiz store.

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"
#include "core/middleware.hpp"
#include "http/controller.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace metrics {
class Registry;
}
namespace support {
class Logger;
}

namespace wiring {

struct Components {
  /// The controllers, in mounting order.
  std::vector<std::shared_ptr<http::Controller>> controllers;
  /// The authentication the server runs ahead of every route: the bearer-token check.
  core::Middleware auth;
  /// Closes the quiz store. The runner registers it after the server's Shutdown; the
  /// closer group walks from the last registered, so the store is closed first.
  std::function<core::Status(core::Context)> closeQuizStore;
  /// Where the components count, when ADMIN_HTTP_URL asks for an admin listener; else null.
  std::shared_ptr<metrics::Registry> metrics;
  /// Pings the quiz store (the admin listener's readiness check).
  std::function<boost::asio::awaitable<core::Status>(core::Context)> pingQuizStore;
  /// Asks the object store for the bucket's location, signed as every request is: the
  /// store answers and takes the service's credentials (a readiness check).
  std::function<boost::asio::awaitable<core::Status>(core::Context)> checkObjectStore;
  /// When the quiz store and the object store last answered a real call (readiness
  /// counts a recent answer as the store answering).
  std::function<std::optional<std::chrono::steady_clock::time_point>()> quizStoreAnswered;
  std::function<std::optional<std::chrono::steady_clock::time_point>()> objectStoreAnswered;
  /// Whether PUBLIC_ACCESS_SECRET_KEY is usable now; the failure names it (a readiness
  /// check).
  std::function<core::Status()> checkTokenKey;
};

/// Builds the components under the run context `ctx`. A failure has already been
/// logged when it is returned. A token key that is set but does not parse is logged as a
/// warning; the start goes on (guarded requests are then refused).
core::Result<Components> Wire(core::Context ctx, const config::Config& cfg, support::Logger& logger,
                              const core::Loops& loops);

}  // namespace wiring
