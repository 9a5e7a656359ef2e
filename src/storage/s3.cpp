#include "storage/s3.hpp"

#include "storage/task_group.hpp"

#include <boost/asio/io_context.hpp>

#include <mutex>

namespace storage {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The failures of one fan-out, in the order the failing uploads finished.
struct FailureList {
  std::mutex mu;
  std::vector<core::Error> errors;
};

awaitable<void> UploadOne(std::shared_ptr<S3Client> client, core::Context ctx, std::string key,
                          std::shared_ptr<const support::ReadStream> stream, std::int64_t size,
                          std::shared_ptr<FailureList> failures) {
  auto st = co_await client->PutObject(ctx, std::string(kBucket), std::move(key), std::move(stream),
                                       size);
  if (!st) {
    std::lock_guard lock(failures->mu);
    failures->errors.push_back(st.error());
  }
}

}  // namespace

std::shared_ptr<S3> S3::New(core::Context /*ctx*/, std::shared_ptr<S3Client> client) {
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

awaitable<std::vector<core::Error>> S3::UploadAll(core::Context ctx, std::string prefix,
                                                  Files files, Sizes sizes) {
  if (files.empty()) co_return std::vector<core::Error>{};
  auto failures = std::make_shared<FailureList>();
  TaskGroup group(client_->IoContext());
  for (auto& [name, stream] : files) {
    const auto size = sizes.find(name);
    group.Spawn(UploadOne(client_, ctx, prefix + name, stream,
                          size == sizes.end() ? 0 : size->second, failures));
  }
  co_await group.Wait();
  std::lock_guard lock(failures->mu);
  if (group.AnyThrew()) failures->errors.emplace_back("an upload failed unexpectedly");
  co_return std::move(failures->errors);
}

}  // namespace storage
