/*
 * Opens the quiz store and builds the asset writer from the configuration, then makes the
 * controllers that share both through the pointers in DALs.
 */
#include "wiring/components.hpp"

#include "quiz_files/quiz_files.hpp"
#include "quiz_files/upload_limit.hpp"
#include "quiz_store/dal.hpp"
#include "storage/asset_writer.hpp"
#include "storage/s3_client.hpp"

namespace wiring {

core::Result<DALs> NewDALs(const core::Loops& loops, core::Context ctx, const config::Config& cfg,
                           std::shared_ptr<storage::S3Client> client) {
  auto store = quiz_store::DAL::New(loops, ctx, cfg.PostgresURL,
                                    quiz_store::DALOptions{cfg.PostgresLookupTimeout});
  // The store is opened first because it is the step that can fail: on an error no writer has been
  // made and the caller gets the store's own error.
  if (!store) return store.error();
  storage::ObjectHeaderSettings headers;
  if (cfg.S3DetectContentTypes) headers.contentTypes = storage::ContentTypes::kDetect;
  headers.imageCacheControl = cfg.S3ImageCacheControl;
  headers.customizationCacheControl = cfg.S3CustomizationCacheControl;
  return DALs{*store, storage::S3::New(std::move(client), std::move(headers))};
}

Controllers NewControllers(ControllerDeps deps) {
  std::shared_ptr<quiz_files::UploadLimit> uploadLimit;
  // With perMinute at 0 the pointer stays null and QuizFiles receives no limit object; with 60,
  // say, one is made from 60 and the configured burst.
  if (deps.UploadRateLimit.perMinute > 0) {
    uploadLimit = std::make_shared<quiz_files::UploadLimit>(
        deps.Loops, deps.UploadRateLimit.perMinute, deps.UploadRateLimit.burst);
  }
  return Controllers{
      HttpControllers{quiz_files::QuizFiles::New(deps.DALs.StDal, deps.DALs.PgDAL, deps.Logger,
                                                 std::move(deps.Metrics), std::move(uploadLimit))}};
}

}  // namespace wiring
