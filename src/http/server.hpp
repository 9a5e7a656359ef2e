#pragma once
// Server: the service's one HTTP listener, its route tables and its graceful shutdown.
// Asio stays out of this header: the server runs on an io_context it is given.

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/controller.hpp"
#include "http/form_memory.hpp"
#include "middleware/jwt_auth.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}
namespace metrics {
class Registry;
}
namespace support {
class Logger;
}

namespace http {

struct ServerConfig {
  std::shared_ptr<support::Logger> Logger;
  std::vector<std::shared_ptr<Controller>> Controllers;
  /// The io_context whose thread pool serves the connections (run by the caller). It must
  /// keep running until Shutdown has returned.
  boost::asio::io_context* Io = nullptr;
  /// Origins whose browsers may call from another origin: exact origins, or {"*"}.
  /// Empty: no cross-origin answers at all.
  std::vector<std::string> AllowedOrigins;
  /// The process-wide budget for request-body memory (see form_memory.hpp); NewServer
  /// sets it.
  std::size_t FormMemory = kDefaultFormMemory;
  /// Where requests and connections are counted; nothing is counted when null.
  std::shared_ptr<metrics::Registry> Metrics;
};

/// What NewServer(config) fixes; a test server may vary it.
struct ServerOptions {
  /// Runs ahead of every route, for every method and path. NewServer(config) installs the
  /// bearer-token check; empty means no middleware entry at all.
  middleware::Middleware Auth;
  /// Connections served at once; one more is answered 503 and closed.
  std::size_t MaxConnections = 262144;
  /// Called with the bound address once listening, instead of the start-up notice on
  /// standard output (for a listener that is not the service's own).
  std::function<void(std::string_view address)> Announce;
};

/// Destroy a Server only after its Start has returned (Shutdown makes it return).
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
  /// The port the listener is bound to (useful with port 0), or 0 when not listening.
  virtual std::uint16_t ListenPort() const = 0;
};

/// Builds the server: the auth middleware first in every table, then each controller's
/// routes under its prefix. Cannot fail.
std::unique_ptr<Server> NewServer(ServerConfig config);
/// The same with `options` instead of the service's own (the middleware among them).
std::unique_ptr<Server> NewServer(ServerConfig config, ServerOptions options);

}  // namespace http
