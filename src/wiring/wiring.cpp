#include "wiring/wiring.hpp"

#include "auth/jwt_auth.hpp"
#include "core/loops.hpp"
#include "quiz_files/quiz_files.hpp"
#include "quiz_store/dal.hpp"
#include "quiz_store/pool_metrics.hpp"
#include "support/logger.hpp"
#include "wiring/components.hpp"
#include "wiring/s3_client_factory.hpp"
#include "wiring/service_metrics.hpp"

#include <boost/asio/io_context.hpp>

namespace wiring {

core::Result<Components> Wire(core::Context ctx, const config::Config& cfg, support::Logger& logger,
                              const core::Loops& loops) {
  std::shared_ptr<metrics::Registry> registry;
  if (!cfg.AdminHttpURL.empty()) registry = NewServiceRegistry(loops);
  auto client = NewS3Client(cfg, loops, registry);
  if (!client) {
    logger.Error("Error initializing minio", client.error());
    return client.error();
  }
  auto dals = NewDALs(loops, ctx, cfg, *client);
  if (!dals) {
    logger.Error("Error initializing dals", dals.error());
    return dals.error();
  }
  const Controllers controllers = NewControllers(ControllerDeps{*dals, &logger, registry});
  if (registry) quiz_store::AddPoolMetrics(*registry, dals->PgDAL);

  Components c;
  c.controllers = {controllers.HttpControllers.QuizFiles};
  c.auth = auth::JWTAuth(loops);
  c.closeQuizStore = [store = dals->PgDAL](core::Context closeCtx) {
    return store->Close(std::move(closeCtx));
  };
  c.metrics = std::move(registry);
  c.pingQuizStore = [store = dals->PgDAL](core::Context pingCtx) {
    return store->Ping(std::move(pingCtx));
  };
  return c;
}

}  // namespace wiring
