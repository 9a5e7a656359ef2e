// PUT /quiz/putImages: every image of one quiz, each under a freshly generated name, all
// uploaded at the same time.

#include "form/multipart_form.hpp"
#include "quiz_files/failure_answer.hpp"
#include "quiz_files/files_metrics.hpp"
#include "quiz_files/quiz_files.hpp"
#include "quiz_files/request_checks.hpp"
#include "quiz_store/dal.hpp"
#include "storage/asset_writer.hpp"
#include "support/json_writer.hpp"
#include "support/unique_id.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace quiz_files {

boost::asio::awaitable<core::Status> QuizFiles::UploadImages(http::RequestContext& c) {
  const RequestSite site{logger_, kImagesRoute, metrics_.get(), uploadLimit_.get()};
  auto checked = co_await RunRequestChecks(c, quizStore_, site);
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
  for (const form::FormFile* part : parts) {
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
  auto uploadErrs = co_await assetWriter_->UploadImages(c.Context(), checked->quiz.Qid,
                                                        std::move(files), std::move(sizes));
  if (metrics_) {
    const std::size_t slot = MetricsSlot(metrics_.get(), c);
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
