/*
 * Builds a second HTTP server from a copy of the service's config and starts it listening on the
 * admin address. Readiness callbacks connect it to the service's server and run context.
 */
#include "app/admin_listener.hpp"

#include "admin/admin_controller.hpp"
#include "support/logger.hpp"
#include "wiring/wiring.hpp"

namespace app {

AdminListener::AdminListener(const std::string& addr, http::ServerConfig config,
                             const wiring::Components& components,
                             std::shared_ptr<http::Server> service,
                             std::shared_ptr<support::Logger> logger, core::Context run) {
  // Both pointers stay null here, which Shutdown and Failure check for.
  if (addr.empty()) return;
  admin::AdminDeps deps;
  deps.Metrics = components.Metrics;
  // Asked on each probe; the captured pointer keeps the service's server alive as long as the
  // controller.
  deps.Listening = [service] { return service->ListenPort() != 0; };
  deps.Stopping = [run] { return run.Done(); };
  deps.PingQuizStore = components.PingQuizStore;
  // Replaces the service's controllers in this copy of the config.
  config.Controllers = {std::make_shared<admin::AdminController>(std::move(deps))};
  config.AllowedOrigins.clear();
  config.Metrics = nullptr;  // scrapes and probes are not the service's requests

  http::ServerOptions options;  // no middleware: the routes need no token
  options.Announce = [logger](std::string_view bound) {
    logger->Log(support::Level::kInfo, "Admin listener started", {{"address", std::string(bound)}},
                std::source_location::current());
  };
  server_ = http::NewServer(std::move(config), std::move(options));
  // Needs server_ to be set already; the logger can be moved because Announce holds its own copy.
  listening_ = std::make_unique<ListeningTask>(server_, addr, std::move(logger), std::move(run));
}

core::Status AdminListener::Shutdown(core::Context ctx) {
  if (!server_) return core::Ok();
  return server_->Shutdown(std::move(ctx));
}

std::optional<core::Error> AdminListener::Failure() const {
  if (!listening_) return std::nullopt;
  return listening_->Failure();
}

}  // namespace app
