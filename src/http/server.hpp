#pragma once
// Server: the service's one HTTP listener, its route tables and its graceful shutdown.
// Asio stays out of this header: the server runs on an io_context it is given.

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/controller.hpp"

#include <iosfwd>
#include <memory>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}
namespace support {
class Logger;
}

namespace http {

struct ServerConfig {
  std::shared_ptr<support::Logger> Logger;
  std::vector<std::shared_ptr<Controller>> Controllers;
  /// The io_context whose thread pool serves the connections (run by the caller).
  boost::asio::io_context* Io = nullptr;
};

class Server {
 public:
  virtual ~Server() = default;

  /// Listens on `addr` (IPv4 host:port) and serves until Shutdown. Blocks the calling
  /// thread (not an I/O thread) meanwhile. A failure to listen reads "failed to listen: ...".
  virtual core::Status Start(std::string_view addr) = 0;
  /// "Registered routes:" and one "METHOD path" line per route-table entry.
  virtual void ListRoutes(std::ostream& out) const = 0;
  /// Stops accepting, cancels every request's context, closes idle connections, waits
  /// for running requests until `ctx` ends (then returns its failure). Blocks the calling
  /// thread; safe to call twice.
  virtual core::Status Shutdown(core::Context ctx) = 0;
};

/// Builds the server: the auth middleware first in every table, then each controller's
/// routes under its prefix. Cannot fail.
std::unique_ptr<Server> NewServer(ServerConfig config);

}  // namespace http
