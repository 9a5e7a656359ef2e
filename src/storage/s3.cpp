/*
 * Maps a quiz's assets to object keys in one bucket and hands the content to the S3 client. Images
 * and fonts go through UploadAll, which starts one upload per file and gathers the failures;
 * script and style are single objects whose status is returned directly. The Qid is part of every
 * key, so uploading an asset again under the same Qid and name addresses the same object.
 */
#include "storage/s3.hpp"

#include "core/task_group.hpp"

#include <boost/asio/this_coro.hpp>

namespace storage {

namespace asio = boost::asio;
using asio::awaitable;

std::shared_ptr<S3> S3::New(std::shared_ptr<S3Client> client) {
  return std::make_shared<S3>(std::move(client));
}

awaitable<std::vector<core::Error>> S3::UploadImages(core::Context ctx, std::string qid,
                                                     Files files, Sizes sizes) {
  co_return co_await UploadAll(ctx, "tolvaimages/" + qid + "/", std::move(files), std::move(sizes));
}

awaitable<std::vector<core::Error>> S3::UploadFonts(core::Context ctx, std::string qid, Files files,
                                                    Sizes sizes) {
  co_return co_await UploadAll(ctx, "tolvafonts/" + qid + "/", std::move(files), std::move(sizes));
}

awaitable<core::Status> S3::UploadScript(core::Context ctx, std::string qid,
                                         std::shared_ptr<const support::ReadStream> stream,
                                         std::int64_t size) {
  co_return co_await client_->PutObject(ctx, std::string(kBucket), "tolvascript/" + qid + ".js",
                                        std::move(stream), size);
}

awaitable<core::Status> S3::UploadStyle(core::Context ctx, std::string qid,
                                        std::shared_ptr<const support::ReadStream> stream,
                                        std::int64_t size) {
  co_return co_await client_->PutObject(ctx, std::string(kBucket), "tolvastyle/" + qid + ".css",
                                        std::move(stream), size);
}

// `prefix` ends in "/", so the file name follows it directly. The result holds one group's
// failures, and an empty vector means that none was reported.
awaitable<std::vector<core::Error>> S3::UploadAll(core::Context ctx, std::string prefix,
                                                  Files files, Sizes sizes) {
  if (files.empty()) co_return std::vector<core::Error>{};
  const boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
  core::TaskGroup group(loop, "an upload failed unexpectedly");
  for (auto& [name, stream] : files) {
    // A name without an entry in `sizes` is passed on with size 0.
    const auto size = sizes.find(name);
    group.Spawn(client_->PutObject(ctx, std::string(kBucket), prefix + name, stream,
                                   size == sizes.end() ? 0 : size->second));
  }
  // The uploads run inside the group, so its failures are taken only after the wait.
  co_await group.Wait();
  co_return group.TakeFailures();
}

}  // namespace storage
