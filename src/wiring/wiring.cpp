/*
 * Builds the service's parts in dependency order: the optional metrics registry, the S3 client
 * that takes it, the data accessors over that client, then the controllers. A failing client or
 * store is logged and ends the wiring at once. What the runner needs later is handed over as
 * closures in Components, which hold the quiz store and the client by shared pointer and so keep
 * them alive.
 */
#include "wiring/wiring.hpp"

#include "auth/jwt_auth.hpp"
#include "core/loops.hpp"
#include "quiz_files/quiz_files.hpp"
#include "quiz_store/dal.hpp"
#include "quiz_store/pool_metrics.hpp"
#include "storage/asset_writer.hpp"
#include "storage/s3_client.hpp"
#include "support/logger.hpp"
#include "wiring/components.hpp"
#include "wiring/s3_client_factory.hpp"
#include "wiring/service_metrics.hpp"

#include <boost/asio/io_context.hpp>

#include <source_location>
#include <string>

namespace wiring {
namespace {

// The bucket's location: the cheapest request the store authenticates, and the one the
// client already makes to find the bucket's region.
boost::asio::awaitable<core::Status> AskBucketLocation(std::shared_ptr<storage::S3Client> client,
                                                       core::Context ctx) {
  storage::S3Request req;
  req.method = "GET";
  req.bucket = std::string(storage::kBucket);
  // The key with an empty value selects the bucket's location subresource, so no object is read.
  req.query.emplace_back("location", "");
  auto answered = co_await client->Send(std::move(ctx), std::move(req));
  if (!answered) co_return answered.error();
  co_return core::Ok();
}

// Asks for the key's state anew on each call, so a readiness check sees the present state and not
// the one at start.
core::Status CheckTokenKey() {
  const std::string variable = auth::kPublicKeyVariable;
  switch (auth::CheckPublicKey()) {
    case auth::PublicKeyState::kAbsent:
      return core::Error(variable + " is not set");
    case auth::PublicKeyState::kUnparsable:
      return core::Error(variable + " is not an RSA public key");
    case auth::PublicKeyState::kUsable:
      break;
  }
  return core::Ok();
}

}  // namespace

core::Result<Components> Wire(core::Context ctx, const config::Config& cfg, support::Logger& logger,
                              const core::Loops& loops) {
  std::shared_ptr<metrics::Registry> registry;
  // Must come before the client and the controllers, which both take this pointer; with no admin
  // address it stays null throughout.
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
  const Controllers controllers =
      NewControllers(ControllerDeps{*dals, &logger, registry, loops, cfg.UploadRateLimit});
  // Needs the opened store as well as the registry, so it waits until both exist.
  if (registry) quiz_store::AddPoolMetrics(*registry, dals->PgDAL);

  Components c;
  c.controllers = {controllers.HttpControllers.QuizFiles};
  c.auth = auth::JWTAuth(loops);
  c.closeQuizStore = [store = dals->PgDAL](core::Context closeCtx) {
    return store->Close(std::move(closeCtx));
  };
  // Moved only here, after the last use of the local pointer, which is null from this line on.
  c.metrics = std::move(registry);
  c.pingQuizStore = [store = dals->PgDAL](core::Context pingCtx) {
    return store->Ping(std::move(pingCtx));
  };
  // The client is passed by value into the coroutine, whose frame then owns a share of it until
  // the answer comes.
  c.checkObjectStore = [client = *client](core::Context askCtx) {
    return AskBucketLocation(client, std::move(askCtx));
  };
  c.quizStoreAnswered = [store = dals->PgDAL] { return store->LastAnswered(); };
  c.objectStoreAnswered = [client = *client] { return client->LastAnswered(); };
  c.checkTokenKey = CheckTokenKey;
  // An absent key draws no warning here; it shows only when checkTokenKey is called, as "is not
  // set".
  if (auth::CheckPublicKey() == auth::PublicKeyState::kUnparsable) {
    logger.Log(support::Level::kWarn,
               std::string(auth::kPublicKeyVariable) +
                   " is not an RSA public key: every token will be refused",
               {{"variable", auth::kPublicKeyVariable}}, std::source_location::current());
  }
  return c;
}

}  // namespace wiring
