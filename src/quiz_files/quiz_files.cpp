#include "quiz_files/quiz_files.hpp"

#include "dal/dal.hpp"
#include "http/multipart_form.hpp"
#include "quiz_files/failure_answer.hpp"
#include "quiz_files/request_checks.hpp"
#include "storage/asset_writer.hpp"
#include "support/json_writer.hpp"
#include "support/unique_id.hpp"

#include <map>
#include <string>
#include <vector>

namespace quiz_files {

std::shared_ptr<QuizFiles> QuizFiles::New(std::shared_ptr<storage::AssetWriter> stDal,
                                          std::shared_ptr<dal::DAL> pgDal,
                                          support::Logger* logger) {
  return std::shared_ptr<QuizFiles>(new QuizFiles(std::move(stDal), std::move(pgDal), logger));
}

void QuizFiles::Register(http::Router& router) {
  // The router keeps the handlers for as long as the server lives, and the server is
  // built from (and outlived by) the controllers it serves, so `this` stays valid.
  router.Put("/customization", [this](http::RequestContext& c) { return UploadCustom(c); });
  router.Put("/putImages", [this](http::RequestContext& c) { return UploadImages(c); });
}

boost::asio::awaitable<core::Status> QuizFiles::UploadImages(http::RequestContext& c) {
  const RequestSite site{logger_, kImagesRoute};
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

  auto uploadErrs = co_await stDal_->UploadImages(c.Context(), checked->quiz.Qid, std::move(files),
                                                  std::move(sizes));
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
