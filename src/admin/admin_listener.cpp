#include "admin/admin_listener.hpp"

#include "support/logger.hpp"

#include <source_location>
#include <string_view>

namespace admin {

AdminListener::AdminListener(const std::string& addr, AdminListenerConfig config, core::Context run)
    : logger_(std::move(config.logger)), run_(std::move(run)) {
  if (addr.empty()) return;
  http::ServerConfig server;
  server.Logger = logger_;
  config.routes.checksUnder = run_;
  server.Controllers = {std::make_shared<AdminController>(std::move(config.routes))};
  server.Loops = std::move(config.loops);
  server.Limits = config.limits;

  http::ServerOptions options;  // no middleware: the routes need no token
  options.name = "admin listener";
  options.announce = [logger = logger_](std::string_view bound) {
    logger->Log(support::Level::kInfo, "Admin listener started", {{"address", std::string(bound)}},
                std::source_location::current());
  };
  server_ = http::NewServer(std::move(server), std::move(options));
  if (auto port = server_->Listen(addr); !port) Failed(port.error());
}

void AdminListener::Failed(core::Error err) {
  logger_->Error("HTTP server startup error", err);
  run_.Cancel();
  if (!failure_) failure_ = std::move(err);
}

core::Status AdminListener::Shutdown(core::Context ctx) {
  if (!server_) return core::Ok();
  auto st = server_->Shutdown(std::move(ctx));
  // Once Shutdown has closed the listeners, the accept loops end at once. One that timed
  // out may have left them open: no waiting then.
  if (st) {
    if (auto served = server_->Wait(); !served) Failed(served.error());
  }
  return st;
}

std::optional<core::Error> AdminListener::Failure() const {
  return failure_;
}

}  // namespace admin
