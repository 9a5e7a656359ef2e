#pragma once
// Server: the service's one HTTP listener, its route tables and its graceful shutdown.
// Asio stays out of this header: the server runs on the event loops it is given.

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"
#include "core/middleware.hpp"
#include "http/controller.hpp"
#include "http/limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {
class Registry;
}
namespace support {
class Logger;
}

namespace http {

/// How long a connection may take over each phase; a zero duration is no limit. A
/// running handler is never cut short by them. The service's come from its
/// configuration, which holds their defaults (HTTP_HEADER_TIMEOUT and the others); a
/// server built without them has none.
struct TimeLimits {
  /// The request line and header fields, from the connection's acceptance for its first
  /// request and from the first byte for later ones.
  std::chrono::steady_clock::duration header{};
  /// The longest wait for the next bytes of a body.
  std::chrono::steady_clock::duration body{};
  /// A kept-alive connection without a new request.
  std::chrono::steady_clock::duration idle{};
  /// The longest wait for the client to take more of an answer.
  std::chrono::steady_clock::duration write{};
};

// The wiring's records keep the field names the runner and the controllers know.
// NOLINTBEGIN(readability-identifier-naming)
struct ServerConfig {
  std::shared_ptr<support::Logger> Logger;
  std::vector<std::shared_ptr<Controller>> Controllers;
  /// The event loops that serve the connections, each run by one thread of the caller's.
  /// They must keep running until Shutdown has returned.
  core::Loops Loops;
  /// Origins whose browsers may call from another origin: exact origins, or {"*"}.
  /// Empty: no cross-origin answers at all.
  std::vector<std::string> AllowedOrigins;
  /// Request header fields their preflights may ask for besides the service's own.
  std::vector<std::string> AllowedHeaders;
  /// Where requests and connections are counted; nothing is counted when null.
  std::shared_ptr<metrics::Registry> Metrics;
  TimeLimits Limits;
  /// Runs ahead of every route, for every method and path: the service's wiring hands
  /// it the bearer-token check. Empty means no middleware entry at all.
  core::Middleware Auth;
  /// Called once Listen (or Start) has bound its address and the accept loops run, on the
  /// thread that called it, after the start-up notice: the runner tells the service
  /// manager from here that the service is ready. Empty: nothing is called.
  std::function<void()> Listening;
};
// NOLINTEND(readability-identifier-naming)

/// What NewServer(config) fixes; a test server may vary it.
struct ServerOptions {
  /// Connections served at once; one more is answered 503 and closed.
  std::size_t maxConnections = kMaxConnections;
  /// Called with the bound address once listening, instead of the start-up notice on
  /// standard output (for a listener that is not the service's own).
  std::function<void(std::string_view address)> announce;
  /// What failures to listen call this listener ("admin listener"); the service's own
  /// goes unnamed.
  std::string name;
};

/// Destroy a Server only after Start (or Wait) has returned, or after Shutdown when
/// neither was called: Shutdown makes them return.
class Server {
 public:
  virtual ~Server() = default;

  /// Listens on `addr` (host:port, a name resolved over IPv4, or "[IPv6 address]:port")
  /// and starts accepting on every loop: the port it is
  /// bound to (useful with port 0), or the failure "failed to listen: ...". Returns at once;
  /// the connections are served on the loops until Shutdown. Blocks only to resolve `addr`.
  virtual core::Result<std::uint16_t> Listen(std::string_view addr) = 0;
  /// Blocks the calling thread (not an I/O thread) until the accept loops Listen started
  /// have ended, which Shutdown brings about; the first accept failure, if any. Returns at
  /// once when nothing listens.
  virtual core::Status Wait() = 0;
  /// Listen, then Wait: serves until Shutdown. A Shutdown that comes while the listeners
  /// are being opened makes it return without serving, and without a failure.
  virtual core::Status Start(std::string_view addr) = 0;
  /// "Registered routes:" and one "METHOD path" line per route-table entry.
  virtual void ListRoutes(std::ostream& out) const = 0;
  /// Stops accepting, cancels every request's context, closes idle connections, waits
  /// for running requests until `ctx` ends (then returns its failure). Blocks the calling
  /// thread; safe to call twice.
  virtual core::Status Shutdown(core::Context ctx) = 0;
  /// From now on every answer says "Connection: close" and ends its connection, while the
  /// server keeps accepting and serving: kept-alive clients move elsewhere before a stop.
  virtual void BeginDraining() = 0;
  /// The port the listener is bound to, or 0 before Listen and once Wait has returned.
  virtual std::uint16_t ListenPort() const = 0;
};

/// Builds the server: the config's middleware first in every table, then each
/// controller's routes under its prefix. Cannot fail.
std::unique_ptr<Server> NewServer(ServerConfig config);
/// The same with `options` instead of the service's own.
std::unique_ptr<Server> NewServer(ServerConfig config, ServerOptions options);

}  // namespace http
