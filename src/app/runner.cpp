#include "app/runner.hpp"

#include "admin/admin_listener.hpp"
#include "app/closer.hpp"
#include "app/listening_task.hpp"
#include "core/event_loops.hpp"
#include "form/form_memory.hpp"
#include "support/logger.hpp"
#include "support/plain_line.hpp"

#include <atomic>
#include <exception>
#include <iostream>
#include <source_location>
#include <string>

namespace app {
namespace {

using namespace std::chrono_literals;

// How long the runner waits for Start to return once the server's Shutdown has run.
constexpr auto kListenerJoinLimit = 2s;

struct CancelOnExit {
  core::Context ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

// Stops the loops, and destroys what is still suspended on them, before anything that
// runs on them is destroyed.
struct StopOnExit {
  core::EventLoops& pool;
  ~StopOnExit() { pool.StopAndDestroyPending(); }
};

std::string InMilliseconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
}

// Where the service is in its stop, for readiness: a drain period (a stop signal came and
// HTTP_DRAIN_PERIOD is set) until the stop sequence begins.
class StopPhase {
 public:
  StopPhase(core::Context signal, core::Context run, bool drains)
      : signal_(std::move(signal)), run_(std::move(run)), drains_(drains) {}
  // From the signal on, not only once the runner has seen it: readiness fails at once.
  bool Draining() const { return drains_ && signal_.Done() && !stopBegun_.load(); }
  bool Stopping() const { return run_.Done() && !Draining(); }
  void StopBegins() { stopBegun_.store(true); }

 private:
  core::Context signal_, run_;
  bool drains_;
  std::atomic<bool> stopBegun_{false};
};

// Tells the service manager, without ever failing the service: a notice that cannot be
// sent is logged.
void Tell(const ServiceManager& manager, support::Logger& logger, std::string_view state) {
  if (auto st = manager.Notify(state); !st) {
    logger.Log(support::Level::kWarn, "Service manager notification failed",
               {{"state", std::string(state)}, {"error", st.error().Text()}},
               std::source_location::current());
  }
}

// READY=1 once every listener is bound: the service's, on the listening task's thread, and
// the admin listener's, on the runner's; whichever comes last sends it.
class ReadyWhenBound {
 public:
  ReadyWhenBound(ServiceManager manager, std::shared_ptr<support::Logger> logger)
      : manager_(std::move(manager)), logger_(std::move(logger)) {}
  void Bound() {
    if (pending_.fetch_sub(1) == 1) Tell(manager_, *logger_, "READY=1");
  }

 private:
  ServiceManager manager_;
  std::shared_ptr<support::Logger> logger_;
  std::atomic<int> pending_{2};
};

core::Status RunSteps(core::Context signal, core::Context run, const config::Config& cfg,
                      const RunDeps& deps) {
  auto mode =
      cfg.LoggerProdMode ? support::Logger::Mode::kProduction : support::Logger::Mode::kDevelopment;
  auto built = support::Logger::New(mode, deps.logOut);
  if (!built) return built.error();
  std::shared_ptr<support::Logger> logger = *built;

  // Declared so that unwinding joins the listener, then stops the loops, then destroys
  // the server and the components, and destroys the loops last.
  core::EventLoops pool(deps.ioThreads,
                        [](std::string_view line) { support::WritePlainLine(stderr, line); });
  CloserGroup closers = NewCloserGroup();

  auto components = deps.wire(run, cfg, *logger, pool.Loops());
  if (!components) return components.error();

  // One budget for the whole process, whichever server a request arrives on.
  form::SetFormMemoryBudget(cfg.FormMemory);
  const http::TimeLimits limits{cfg.HTTPHeaderTimeout, cfg.HTTPBodyTimeout, cfg.HTTPIdleTimeout,
                                cfg.HTTPWriteTimeout};
  http::ServerConfig serverConfig{logger, components->controllers, pool.Loops(),
                                  cfg.CorsAllowedOrigins};
  serverConfig.AllowedHeaders = cfg.CorsAllowedHeaders;
  serverConfig.Limits = limits;
  serverConfig.Metrics = components->metrics;
  serverConfig.Auth = components->auth;
  auto ready = std::make_shared<ReadyWhenBound>(deps.serviceManager, logger);
  serverConfig.Listening = [ready] { ready->Bound(); };
  std::shared_ptr<http::Server> server = deps.newServer(std::move(serverConfig));
  StopOnExit stopPool{pool};
  ListeningTask listening(server, cfg.ClientHttpURL, logger, run);

  admin::AdminListenerConfig adminConfig{logger, pool.Loops(), limits};
  adminConfig.routes.metrics = components->metrics;
  adminConfig.routes.listening = [server] { return server->ListenPort() != 0; };
  const bool drains = cfg.HTTPDrainPeriod > std::chrono::nanoseconds::zero();
  auto phase = std::make_shared<StopPhase>(signal, run, drains);
  adminConfig.routes.stopping = [phase] { return phase->Stopping(); };
  adminConfig.routes.draining = [phase] { return phase->Draining(); };
  adminConfig.routes.pingQuizStore = components->pingQuizStore;
  adminConfig.routes.checkObjectStore = components->checkObjectStore;
  adminConfig.routes.quizStoreAnswered = components->quizStoreAnswered;
  adminConfig.routes.objectStoreAnswered = components->objectStoreAnswered;
  adminConfig.routes.checkTokenKey = components->checkTokenKey;
  if (components->metrics)
    adminConfig.routes.readinessChecks = &admin::AddReadinessChecks(*components->metrics);
  admin::AdminListener admin(cfg.AdminHttpURL, std::move(adminConfig), run);
  // Without an address there is no admin listener to wait for.
  if (!admin.Failure()) ready->Bound();

  server->ListRoutes(deps.routesOut ? *deps.routesOut : std::cout);
  if (!deps.routesOut) std::cout.flush();

  // The admin listener goes last: /readyz answers 503 while the service stops.
  closers.Add([&admin](core::Context ctx) { return admin.Shutdown(std::move(ctx)); });
  closers.Add([server](core::Context ctx) { return server->Shutdown(std::move(ctx)); });
  closers.Add(components->closeQuizStore);

  run.Wait();
  Tell(deps.serviceManager, *logger, "STOPPING=1");
  // A drain is for a stop that was asked for, not for a listener that failed.
  if (drains && signal.Done() && !listening.Failure() && !admin.Failure()) {
    server->BeginDraining();
    logger->Log(support::Level::kInfo, "Draining before the stop",
                {{"period", InMilliseconds(cfg.HTTPDrainPeriod)}}, std::source_location::current());
    deps.drainCut.WithTimeout(cfg.HTTPDrainPeriod).Wait();
  }
  phase->StopBegins();

  core::Status closed;
  {
    core::Context shutdown = core::Context::Background().WithTimeout(deps.shutdownTimeout);
    closed = closers.Call(shutdown);
    shutdown.Cancel();
  }
  if (!listening.Join(kListenerJoinLimit)) {
    // Start is stuck even though Shutdown ran: keep its loops alive for it and let the
    // process end around it.
    pool.StopAndLeak();
  }
  // After a shutdown that timed out, requests are still suspended inside handlers that
  // use the components: StopOnExit destroys their frames before the components go.

  if (!closed) {
    if (closed.error().Is(core::ErrorKind::kDeadlineExceeded)) {
      logger->Error("Shutdown timed out", closed.error());
    } else {
      logger->Error("Failed to shutdown services gracefully", closed.error());
    }
    return closed.error();
  }
  logger->Info("Application has stopped");
  // A service that could not listen has failed, even though it stopped in order.
  if (auto failed = listening.Failure()) return *failed;
  if (auto failed = admin.Failure()) return *failed;
  return core::Ok();
}

}  // namespace

core::Status Run(core::Context ctx, config::Config cfg, RunDeps deps) {
  core::Context run = ctx.WithCancel();
  try {
    CancelOnExit cancel{run};
    return RunSteps(ctx, run, cfg, deps);
  } catch (const std::exception& e) {
    support::WriteFaultLine(deps.logOut, e.what());
    return core::Error(std::string("recovered from a panic: ") + e.what());
  } catch (...) {
    support::WriteFaultLine(deps.logOut, "unknown exception");
    return core::Error("recovered from a panic: unknown exception");
  }
}

}  // namespace app
