#pragma once
// The admin listener: metrics and health on an address of their own (ADMIN_HTTP_URL),
// without authentication and without the service's route list or start-up notice. It
// runs on the service's loops, listens from start-up until it is shut down last, and
// logs "Admin listener started" with the address it is bound to.

#include "app/listening_task.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/server.hpp"

#include <memory>
#include <optional>
#include <string>

namespace support {
class Logger;
}
namespace wiring {
struct Components;
}

namespace app {

class AdminListener {
 public:
  /// Nothing at all when `addr` is empty. `config` is the service's own server config
  /// (its loops and form budget); the admin server takes its own routes and counts nothing.
  AdminListener(const std::string& addr, http::ServerConfig config,
                const wiring::Components& components, std::shared_ptr<http::Server> service,
                std::shared_ptr<support::Logger> logger, core::Context run);

  core::Status Shutdown(core::Context ctx);
  /// Start's failure, once it has returned one.
  std::optional<core::Error> Failure() const;

 private:
  std::shared_ptr<http::Server> server_;
  std::unique_ptr<ListeningTask> listening_;
};

}  // namespace app
