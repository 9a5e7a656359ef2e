#include "quiz_files/quiz_files.hpp"

#include "http/multipart_form.hpp"
#include "quiz_files/failure_answer.hpp"
#include "quiz_files/files_metrics.hpp"
#include "quiz_files/request_checks.hpp"
#include "quiz_store/dal.hpp"
#include "storage/asset_writer.hpp"
#include "support/json_writer.hpp"
#include "support/unique_id.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>
#include <string>
#include <vector>

namespace quiz_files {

QuizFiles::QuizFiles(std::shared_ptr<storage::AssetWriter> stDal,
                     std::shared_ptr<quiz_store::DAL> pgDal, support::Logger* logger,
                     std::shared_ptr<metrics::Registry> registry)
    : stDal_(std::move(stDal)),
      pgDal_(std::move(pgDal)),
      logger_(logger),
      metrics_(registry ? std::make_unique<FilesMetrics>(std::move(registry)) : nullptr) {}

QuizFiles::~QuizFiles() = default;

std::shared_ptr<QuizFiles> QuizFiles::New(std::shared_ptr<storage::AssetWriter> stDal,
                                          std::shared_ptr<quiz_store::DAL> pgDal,
                                          support::Logger* logger,
                                          std::shared_ptr<metrics::Registry> registry) {
  return std::shared_ptr<QuizFiles>(
      new QuizFiles(std::move(stDal), std::move(pgDal), logger, std::move(registry)));
}

void QuizFiles::Register(http::Router& router) {
  // The router keeps the handlers for as long as the server lives, and the server is
  // built from (and outlived by) the controllers it serves, so `this` stays valid.
  router.Put("/customization", [this](http::RequestContext& c) { return UploadCustom(c); });
  router.Put("/putImages", [this](http::RequestContext& c) { return UploadImages(c); });
}

boost::asio::awaitable<core::Status> QuizFiles::UploadImages(http::RequestContext& c) {
  const RequestSite site{logger_, kImagesRoute, metrics_.get()};
  auto checked = co_await RunRequestChecks(c, pgDal_, site);
  if (!checked) co_return core::Ok();

  std::map<std::string, std::string> imgids;  // file name -> generated name
  const auto parts = checked->form->Files("image");
  if (parts.empty()) {
    c.SetBody(support::JsonObject(imgids), support::kJsonContentType);
    co_return core::Ok();
  }

  storage::Files files;
  storage::Sizes sizes;
  std::vector<std::string> errs;
  // The streams opened here belong to `files`, which the writer holds until every
  // upload has ended: they are closed before the answer is made.
  for (const http::FormFile* part : parts) {
    auto stream = part->Open();
    if (!stream) {
      errs.push_back(stream.error().Text() + " => imgs read");
      continue;
    }
    std::shared_ptr<const support::ReadStream> shared = std::move(*stream);
    std::string name = support::NewUniqueId();
    files[name] = std::move(shared);
    sizes[name] = part->Size();
    imgids[part->Filename()] = name;  // a later part of the same file name wins here
  }

  const std::size_t tried = files.size();
  auto uploadErrs = co_await stDal_->UploadImages(c.Context(), checked->quiz.Qid, std::move(files),
                                                  std::move(sizes));
  if (metrics_) {
    const std::size_t slot = co_await MetricsSlot(metrics_.get());
    metrics_->Uploads(slot, FilesMetrics::kImage, false, errs.size() + uploadErrs.size());
    metrics_->Uploads(slot, FilesMetrics::kImage, true, tried - std::min(tried, uploadErrs.size()));
  }
  for (const auto& e : uploadErrs) errs.push_back(e.Text());

  if (!errs.empty()) {
    AnswerFailures(c, errs, site, static_cast<std::int64_t>(checked->quiz.Id));
  } else {
    c.SetStatus(200);
    c.SetBody(support::JsonObject(imgids), support::kJsonContentType);
  }
  co_return core::Ok();
}

}  // namespace quiz_files
