// PUT /quiz/customization: the script, the style sheet and the fonts of one quiz, each
// kind on a task of its own, all uploaded at the same time.

#include "core/task_group.hpp"
#include "dal/dal.hpp"
#include "http/multipart_form.hpp"
#include "quiz_files/failure_answer.hpp"
#include "quiz_files/quiz_files.hpp"
#include "quiz_files/request_checks.hpp"
#include "storage/asset_writer.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

namespace quiz_files {
namespace {

namespace asio = boost::asio;

using SingleUpload = asio::awaitable<core::Status> (storage::AssetWriter::*)(
    core::Context, std::string, std::shared_ptr<const support::ReadStream>, std::int64_t);

struct SingleAsset {
  const char* field;
  SingleUpload upload;
  const char* readSuffix;
  const char* uploadSuffix;
};

constexpr SingleAsset kScript{"script", &storage::AssetWriter::UploadScript, " => script read",
                              " => script upload"};
constexpr SingleAsset kStyle{"style", &storage::AssetWriter::UploadStyle, " => style read",
                             " => style upload"};

// Stores one script or style part. The stream is closed before the task ends.
asio::awaitable<core::Status> SingleAssetTask(SingleAsset kind,
                                              std::shared_ptr<storage::AssetWriter> writer,
                                              core::Context ctx, std::string qid,
                                              const http::FormFile* part) {
  auto opened = part->Open();
  if (!opened) co_return core::Error(opened.error().Text() + kind.readSuffix);
  std::shared_ptr<const support::ReadStream> stream = std::move(*opened);
  auto stored = co_await ((*writer).*kind.upload)(ctx, std::move(qid), stream, part->Size());
  stream.reset();
  if (!stored) co_return core::Error(stored.error().Text() + kind.uploadSuffix);
  co_return core::Ok();
}

}  // namespace

asio::awaitable<core::Status> QuizFiles::UploadCustom(http::RequestContext& c) {
  const RequestSite site{logger_, kCustomRoute};
  auto checked = co_await RunRequestChecks(c, pgDal_, site);
  if (!checked) co_return core::Ok();
  const http::MultipartForm& form = *checked->form;
  const std::string& qid = checked->quiz.Qid;

  // The tasks take turns on the request's own executor, which runs one handler at a
  // time (its connection's loop or strand), and so do the uploads they start.
  core::LoopTaskGroup group(co_await asio::this_coro::executor, "customization task failed");
  std::vector<std::string> failures;  // the form's own, ahead of the tasks'
  for (const SingleAsset& kind : {kScript, kStyle}) {
    const auto parts = form.Files(kind.field);
    if (!parts.empty()) group.Spawn(SingleAssetTask(kind, stDal_, c.Context(), qid, parts.front()));
  }

  // Font streams stay open until every task has ended, the replaced ones included.
  std::vector<std::shared_ptr<const support::ReadStream>> fontStreams;
  const auto fontParts = form.Files("fonts");
  if (!fontParts.empty()) {
    storage::Files files;
    storage::Sizes sizes;
    for (const http::FormFile* part : fontParts) {
      auto opened = part->Open();
      if (!opened) {
        failures.push_back(opened.error().Text() + " => fonts read");
        continue;
      }
      std::shared_ptr<const support::ReadStream> stream = std::move(*opened);
      files[part->Filename()] = stream;
      sizes[part->Filename()] = part->Size();
      fontStreams.push_back(std::move(stream));
    }
    group.Spawn(stDal_->UploadFonts(c.Context(), qid, std::move(files), std::move(sizes)));
  }

  // The tasks read the form and the font streams: wait for every one of them, even if a
  // cancellation reaches this coroutine meanwhile (the request context ends their writes).
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await group.Wait();
  for (const auto& e : group.TakeFailures()) failures.push_back(e.Text());
  fontStreams.clear();

  if (failures.empty()) {
    c.SendStatus(200);
  } else {
    AnswerFailures(c, failures, site, static_cast<std::int64_t>(checked->quiz.Id));
  }
  co_return core::Ok();
}

}  // namespace quiz_files
