#pragma once
// The admin listener: metrics and health on an address of their own (ADMIN_HTTP_URL),
// without authentication and without the service's route list or start-up notice. It
// runs on the service's loops, listens from start-up until it is shut down last, and
// logs "Admin listener started" with the address it is bound to.

#include "admin/admin_controller.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"
#include "http/server.hpp"

#include <memory>
#include <optional>
#include <string>

namespace support {
class Logger;
}

namespace admin {

/// What the admin server is built from. It serves no cross-origin answers and counts
/// nothing: scrapes and probes are not the service's requests.
struct AdminListenerConfig {
  std::shared_ptr<support::Logger> logger;
  /// The service's loops; they must keep running until Shutdown has returned.
  core::Loops loops;
  /// The service's own time limits.
  http::TimeLimits limits;
  /// What its routes read.
  AdminDeps routes;
};

class AdminListener {
 public:
  /// Nothing at all when `addr` is empty. Listens before it returns; a failure to listen
  /// is logged ("HTTP server startup error"), ends `run` and stays in Failure.
  AdminListener(const std::string& addr, AdminListenerConfig config, core::Context run);

  /// Shuts the admin server down, then waits for its accept loops; a failure of theirs
  /// is logged and kept as Failure, as one of Listen's is.
  core::Status Shutdown(core::Context ctx);
  /// Why it could not listen or stopped accepting, once known.
  std::optional<core::Error> Failure() const;

 private:
  void Failed(core::Error err);

  std::shared_ptr<support::Logger> logger_;
  core::Context run_;
  std::unique_ptr<http::Server> server_;
  std::optional<core::Error> failure_;
};

}  // namespace admin
