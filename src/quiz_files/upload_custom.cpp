// PUT /quiz/customization: the script, the style sheet and the fonts of one quiz, each
// kind on a task of its own, all uploaded at the same time.

#include "dal/dal.hpp"
#include "http/multipart_form.hpp"
#include "quiz_files/failure_answer.hpp"
#include "quiz_files/quiz_files.hpp"
#include "quiz_files/request_checks.hpp"
#include "storage/asset_writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace quiz_files {
namespace {

namespace asio = boost::asio;

// The request's failure list, appended to by the request's coroutine and its tasks.
// The lock is held only to append; the list is read after every task has ended.
struct FailureList {
  std::mutex mu;
  std::vector<std::string> errs;

  void Append(std::string text) {
    std::lock_guard lock(mu);
    errs.push_back(std::move(text));
  }
  void AppendAll(const std::vector<core::Error>& failures) {
    if (failures.empty()) return;
    std::lock_guard lock(mu);
    for (const auto& e : failures) errs.push_back(e.Text());
  }
};

// Each task sends exactly one message when it has ended; the capacity holds all three,
// so a finishing task never waits for the request's coroutine.
using TaskEnded =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
constexpr std::size_t kMaxTasks = 3;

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
asio::awaitable<void> SingleAssetTask(SingleAsset kind,
                                      std::shared_ptr<storage::AssetWriter> writer,
                                      core::Context ctx, std::string qid,
                                      const http::FormFile* part,
                                      std::shared_ptr<FailureList> failures) {
  auto opened = part->Open();
  if (!opened) {
    failures->Append(opened.error().Text() + kind.readSuffix);
    co_return;
  }
  std::shared_ptr<const support::ReadStream> stream = std::move(*opened);
  auto stored = co_await ((*writer).*kind.upload)(ctx, std::move(qid), stream, part->Size());
  stream.reset();
  if (!stored) failures->Append(stored.error().Text() + kind.uploadSuffix);
}

asio::awaitable<void> FontsTask(std::shared_ptr<storage::AssetWriter> writer, core::Context ctx,
                                std::string qid, storage::Files files, storage::Sizes sizes,
                                std::shared_ptr<FailureList> failures) {
  auto uploadErrs =
      co_await writer->UploadFonts(ctx, std::move(qid), std::move(files), std::move(sizes));
  failures->AppendAll(uploadErrs);
}

}  // namespace

asio::awaitable<core::Status> QuizFiles::UploadCustom(http::RequestContext& c) {
  const RequestSite site{logger_, kCustomRoute};
  auto checked = co_await RunRequestChecks(c, pgDal_, site);
  if (!checked) co_return core::Ok();
  const http::MultipartForm& form = *checked->form;
  const std::string& qid = checked->quiz.Qid;

  auto failures = std::make_shared<FailureList>();
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto ended = std::make_shared<TaskEnded>(ex, kMaxTasks);
  std::size_t started = 0;
  const auto start = [&](asio::awaitable<void> task) {
    ++started;
    asio::co_spawn(asio::make_strand(io), std::move(task), [ended](std::exception_ptr e) {
      ended->try_send(boost::system::error_code{}, e);
    });
  };

  for (const SingleAsset& kind : {kScript, kStyle}) {
    const auto parts = form.Files(kind.field);
    if (!parts.empty())
      start(SingleAssetTask(kind, stDal_, c.Context(), qid, parts.front(), failures));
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
        failures->Append(opened.error().Text() + " => fonts read");
        continue;
      }
      std::shared_ptr<const support::ReadStream> stream = std::move(*opened);
      files[part->Filename()] = stream;
      sizes[part->Filename()] = part->Size();
      fontStreams.push_back(std::move(stream));
    }
    start(FontsTask(stDal_, c.Context(), qid, std::move(files), std::move(sizes), failures));
  }

  // The tasks read the form and the font streams: wait for every one of them, even if a
  // cancellation reaches this coroutine meanwhile (the request context ends their writes).
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  for (std::size_t i = 0; i < started; ++i) {
    auto [ec, thrown] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the channel is never closed while tasks run
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        failures->Append(std::string("customization task failed: ") + e.what());
      } catch (...) {
        failures->Append("customization task failed");
      }
    }
  }
  fontStreams.clear();

  if (failures->errs.empty()) {
    c.SendStatus(200);
  } else {
    AnswerFailures(c, failures->errs, site, static_cast<std::int64_t>(checked->quiz.Id));
  }
  co_return core::Ok();
}

}  // namespace quiz_files
