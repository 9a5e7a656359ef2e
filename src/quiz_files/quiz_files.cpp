/*
 * Wires the upload controller together and puts its two PUT paths on a router. New is the way in,
 * as the constructor is private; Register then binds each route to a coroutine that works with the
 * shared members set up here.
 */
#include "quiz_files/quiz_files.hpp"

#include "quiz_files/files_metrics.hpp"
#include "quiz_files/upload_limit.hpp"

namespace quiz_files {

// Members are initialised in declaration order, metrics_ before uploadLimit_, so the null test on
// uploadLimit runs before that pointer is moved from. Without a registry metrics_ stays null.
QuizFiles::QuizFiles(std::shared_ptr<storage::AssetWriter> assetWriter,
                     std::shared_ptr<quiz_store::DAL> quizStore, support::Logger* logger,
                     std::shared_ptr<metrics::Registry> registry,
                     std::shared_ptr<UploadLimit> uploadLimit)
    : assetWriter_(std::move(assetWriter)),
      quizStore_(std::move(quizStore)),
      logger_(logger),
      metrics_(registry
                   ? std::make_unique<FilesMetrics>(std::move(registry), uploadLimit != nullptr)
                   : nullptr),
      uploadLimit_(std::move(uploadLimit)) {}

// Defined where FilesMetrics is complete: the header only forward-declares it, and unique_ptr
// needs the full type to delete it.
QuizFiles::~QuizFiles() = default;

std::shared_ptr<QuizFiles> QuizFiles::New(std::shared_ptr<storage::AssetWriter> assetWriter,
                                          std::shared_ptr<quiz_store::DAL> quizStore,
                                          support::Logger* logger,
                                          std::shared_ptr<metrics::Registry> registry,
                                          std::shared_ptr<UploadLimit> uploadLimit) {
  // make_shared could not reach the private constructor.
  return std::shared_ptr<QuizFiles>(new QuizFiles(std::move(assetWriter), std::move(quizStore),
                                                  logger, std::move(registry),
                                                  std::move(uploadLimit)));
}

void QuizFiles::Register(http::Router& router) {
  // The router keeps the handlers for as long as the server lives, and the server is
  // built from (and outlived by) the controllers it serves, so `this` stays valid.
  router.Put("/customization", [this](http::RequestContext& c) { return UploadCustom(c); });
  router.Put("/putImages", [this](http::RequestContext& c) { return UploadImages(c); });
}

}  // namespace quiz_files
