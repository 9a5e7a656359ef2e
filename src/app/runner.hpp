#pragma once
// The service's life cycle: logger, components, server, listening, the wait for a stop
// and the orderly shutdown under one deadline.

#include "app/service_manager.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "http/server.hpp"
#include "wiring/wiring.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>

namespace app {

/// What Run builds its steps from; the defaults are the service's own components and
/// streams, and tests replace them.
struct RunDeps {
  using WireFn = std::function<core::Result<wiring::Components>(
      core::Context, const config::Config&, support::Logger&, const core::Loops&)>;
  using NewServerFn = std::function<std::unique_ptr<http::Server>(http::ServerConfig)>;

  WireFn wire;
  NewServerFn newServer;
  std::FILE* logOut = stderr;         // structured records and the fault catcher's line
  std::ostream* routesOut = nullptr;  // the route list; standard output when null
  std::chrono::steady_clock::duration shutdownTimeout = std::chrono::seconds(10);
  unsigned ioThreads = 0;  // event loops, one thread each; 0: one per CPU the process may use
  /// Ends a drain period (HTTP_DRAIN_PERIOD) early: the second stop signal. The background
  /// context, which never ends, lets every period run whole.
  core::Context drainCut;
  /// Told READY=1 once every listener is bound and STOPPING=1 when the stop begins (at
  /// the signal, before any drain period); the service's own reads NOTIFY_SOCKET.
  ServiceManager serviceManager{""};
};

/// Runs the service until `ctx` (the stop-signal context) ends or the server fails to
/// serve, then stops it in order. When `ctx` ended and cfg.HTTPDrainPeriod is set, the
/// service drains first: readiness fails with "draining", every answer closes its
/// connection, and the stop begins once the period is over or deps.drainCut ends; the
/// shutdown deadline counts from then. Returns the failure that ended it, or none after an
/// orderly stop. A failure to listen is returned too (after the same orderly stop), and
/// an exception escaping the steps is caught, written as the fault catcher's line and
/// returned as a failure.
core::Status Run(core::Context ctx, config::Config cfg);
core::Status Run(core::Context ctx, config::Config cfg, RunDeps deps);

/// The process's entry point: configuration, stop signals, Run; returns the exit status.
int Main();

/// Raises the soft limit of open descriptors to the hard limit.
void RaiseOpenFileLimit();

}  // namespace app
