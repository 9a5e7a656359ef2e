// PUT /quiz/customization: the script, the style sheet and the fonts of one quiz, each
// kind on a task of its own, all uploaded at the same time.

#include "core/task_group.hpp"
#include "form/multipart_form.hpp"
#include "quiz_files/failure_answer.hpp"
#include "quiz_files/files_metrics.hpp"
#include "quiz_files/quiz_files.hpp"
#include "quiz_files/request_checks.hpp"
#include "quiz_store/dal.hpp"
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
  FilesMetrics::Kind kind;
  const char* field;
  SingleUpload upload;
  const char* readSuffix;
  const char* uploadSuffix;
};

constexpr SingleAsset kScript{FilesMetrics::kScript, "script", &storage::AssetWriter::UploadScript,
                              " => script read", " => script upload"};
constexpr SingleAsset kStyle{FilesMetrics::kStyle, "style", &storage::AssetWriter::UploadStyle,
                             " => style read", " => style upload"};

asio::awaitable<core::Status> StoreSingleAsset(SingleAsset kind,
                                               std::shared_ptr<storage::AssetWriter> writer,
                                               core::Context ctx, std::string qid,
                                               const form::FormFile* part) {
  auto opened = part->Open();
  if (!opened) co_return core::Error(opened.error().Text() + kind.readSuffix);
  std::shared_ptr<const support::ReadStream> stream = std::move(*opened);
  auto stored = co_await ((*writer).*kind.upload)(ctx, std::move(qid), stream, part->Size());
  stream.reset();
  if (!stored) co_return core::Error(stored.error().Text() + kind.uploadSuffix);
  co_return core::Ok();
}

// Stores one script or style part and counts it. The stream is closed before the task ends.
asio::awaitable<core::Status> SingleAssetTask(SingleAsset kind,
                                              std::shared_ptr<storage::AssetWriter> writer,
                                              core::Context ctx, std::string qid,
                                              const form::FormFile* part, FilesMetrics* m,
                                              std::size_t slot) {
  auto st =
      co_await StoreSingleAsset(kind, std::move(writer), std::move(ctx), std::move(qid), part);
  if (m) m->Uploads(slot, kind.kind, st.has_value());
  co_return st;
}

// Stores the fonts and counts them: each failure is one font's.
asio::awaitable<std::vector<core::Error>> FontsTask(std::shared_ptr<storage::AssetWriter> writer,
                                                    core::Context ctx, std::string qid,
                                                    storage::Files files, storage::Sizes sizes,
                                                    FilesMetrics* m, std::size_t slot) {
  const std::size_t tried = files.size();
  auto failures = co_await writer->UploadFonts(std::move(ctx), std::move(qid), std::move(files),
                                               std::move(sizes));
  if (m) {
    m->Uploads(slot, FilesMetrics::kFont, false, failures.size());
    m->Uploads(slot, FilesMetrics::kFont, true, tried - std::min(tried, failures.size()));
  }
  co_return failures;
}

}  // namespace

asio::awaitable<core::Status> QuizFiles::UploadCustom(http::RequestContext& c) {
  const RequestSite site{logger_, kCustomRoute, metrics_.get(), uploadLimit_.get()};
  auto checked = co_await RunRequestChecks(c, quizStore_, site);
  if (!checked) co_return core::Ok();
  const form::MultipartForm& form = *checked->form;
  const std::size_t slot = MetricsSlot(metrics_.get(), c);
  const std::string& qid = checked->quiz.Qid;

  // The tasks take turns on the request's own loop, and so do the uploads they start.
  core::LoopTaskGroup group(co_await asio::this_coro::executor, "customization task failed");
  std::vector<std::string> failures;  // the form's own, ahead of the tasks'
  for (const SingleAsset& kind : {kScript, kStyle}) {
    const auto parts = form.Files(kind.field);
    if (!parts.empty())
      group.Spawn(SingleAssetTask(kind, assetWriter_, c.Context(), qid, parts.front(),
                                  metrics_.get(), slot));
  }

  // Font streams stay open until every task has ended, the replaced ones included.
  std::vector<std::shared_ptr<const support::ReadStream>> fontStreams;
  const auto fontParts = form.Files("fonts");
  if (!fontParts.empty()) {
    storage::Files files;
    storage::Sizes sizes;
    for (const form::FormFile* part : fontParts) {
      auto opened = part->Open();
      if (!opened) {
        failures.push_back(opened.error().Text() + " => fonts read");
        if (metrics_) metrics_->Uploads(slot, FilesMetrics::kFont, false);
        continue;
      }
      std::shared_ptr<const support::ReadStream> stream = std::move(*opened);
      files[part->Filename()] = stream;
      sizes[part->Filename()] = part->Size();
      fontStreams.push_back(std::move(stream));
    }
    group.Spawn(FontsTask(assetWriter_, c.Context(), qid, std::move(files), std::move(sizes),
                          metrics_.get(), slot));
  }

  // The tasks read the form and the font streams: wait for every one of them (Wait is not
  // cut short by a cancellation of this coroutine; the request context ends their writes).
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
