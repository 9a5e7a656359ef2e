/*
 * Turns a quiz's Qid into object keys and passes the content on to the S3 client. The public
 * uploads differ only in key and AssetKind: script and style go through UploadOne as single
 * objects, images and fonts through UploadAll as a batch. Both helpers work out the headers before
 * the client is called, and the client's result is returned unchanged.
 */
#include "storage/asset_writer.hpp"

#include "storage/s3_client.hpp"

namespace storage {

namespace asio = boost::asio;
using asio::awaitable;

std::shared_ptr<S3> S3::New(std::shared_ptr<S3Client> client, ObjectHeaderSettings headers) {
  return std::make_shared<S3>(std::move(client), std::move(headers));
}

awaitable<std::vector<core::Error>> S3::UploadImages(core::Context ctx, std::string qid,
                                                     Files files, Sizes sizes) {
  // The trailing slash matters, as UploadAll appends the bare file name to this prefix.
  co_return co_await UploadAll(ctx, "tolvaimages/" + qid + "/", AssetKind::kImage, std::move(files),
                               std::move(sizes));
}

awaitable<std::vector<core::Error>> S3::UploadFonts(core::Context ctx, std::string qid, Files files,
                                                    Sizes sizes) {
  co_return co_await UploadAll(ctx, "tolvafonts/" + qid + "/", AssetKind::kFont, std::move(files),
                               std::move(sizes));
}

awaitable<core::Status> S3::UploadScript(core::Context ctx, std::string qid,
                                         std::shared_ptr<const support::ReadStream> stream,
                                         std::int64_t size) {
  co_return co_await UploadOne(ctx, "tolvascript/" + qid + ".js", AssetKind::kScript,
                               std::move(stream), size);
}

awaitable<core::Status> S3::UploadStyle(core::Context ctx, std::string qid,
                                        std::shared_ptr<const support::ReadStream> stream,
                                        std::int64_t size) {
  co_return co_await UploadOne(ctx, "tolvastyle/" + qid + ".css", AssetKind::kStyle,
                               std::move(stream), size);
}

awaitable<core::Status> S3::UploadOne(core::Context ctx, std::string key, AssetKind kind,
                                      std::shared_ptr<const support::ReadStream> stream,
                                      std::int64_t size) {
  // Needs its own statement ahead of the call: `stream` is moved into PutObject's arguments, whose
  // order of evaluation is not fixed, so get() there could see a null pointer.
  ObjectHeaders headers = HeadersFor(kind, headers_, stream.get(), size);
  co_return co_await client_->PutObject(ctx, std::string(kBucket), std::move(key),
                                        std::move(stream), size, std::move(headers));
}

awaitable<std::vector<core::Error>> S3::UploadAll(core::Context ctx, std::string prefix,
                                                  AssetKind kind, Files files, Sizes sizes) {
  std::vector<ObjectToPut> objects;
  objects.reserve(files.size());
  // Walks the files, not the sizes, so a size without a file has no effect. Objects are listed in
  // name order, as the map keeps them.
  for (auto& [name, stream] : files) {
    const auto size = sizes.find(name);
    // The same number goes to the object and to its headers, so the two agree even when the size
    // is missing and 0 is used.
    const std::int64_t stored = size == sizes.end() ? 0 : size->second;
    objects.push_back(
        {prefix + name, stream, stored, HeadersFor(kind, headers_, stream.get(), stored)});
  }
  co_return co_await client_->PutObjects(ctx, std::string(kBucket), std::move(objects));
}

}  // namespace storage
