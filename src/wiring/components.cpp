#include "wiring/components.hpp"

#include "quiz_files/quiz_files.hpp"
#include "quiz_store/dal.hpp"
#include "storage/asset_writer.hpp"
#include "storage/s3_client.hpp"

namespace wiring {

core::Result<DALs> NewDALs(const core::Loops& loops, core::Context ctx, const config::Config& cfg,
                           std::shared_ptr<storage::S3Client> client) {
  auto store = quiz_store::DAL::New(loops, ctx, cfg.PostgresURL,
                                    quiz_store::DALOptions{cfg.PostgresLookupTimeout});
  if (!store) return store.error();
  return DALs{*store, storage::S3::New(std::move(client))};
}

Controllers NewControllers(ControllerDeps deps) {
  return Controllers{HttpControllers{quiz_files::QuizFiles::New(
      deps.DALs.StDal, deps.DALs.PgDAL, deps.Logger, std::move(deps.Metrics))}};
}

}  // namespace wiring
