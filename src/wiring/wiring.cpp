#include "wiring/wiring.hpp"

#include "dal/dal.hpp"
#include "quiz_files/quiz_files.hpp"
#include "storage/s3_client.hpp"
#include "support/logger.hpp"
#include "wiring/components.hpp"

namespace wiring {

core::Result<Components> Wire(core::Context ctx, const config::Config& cfg, support::Logger& logger,
                              const core::Loops& loops) {
  auto client = storage::NewS3Client(cfg, loops);
  if (!client) {
    logger.Error("Error initializing minio", client.error());
    return client.error();
  }
  auto dals = NewDALs(loops, ctx, cfg, *client);
  if (!dals) {
    logger.Error("Error initializing dals", dals.error());
    return dals.error();
  }
  const Controllers controllers = NewControllers(ControllerDeps{*dals});

  Components c;
  c.Controllers = {controllers.HttpControllers.QuizFiles};
  c.CloseQuizStore = [store = dals->PgDAL](core::Context closeCtx) {
    return store->Close(std::move(closeCtx));
  };
  return c;
}

}  // namespace wiring
