#pragma once
// S3: the asset writer over the S3 client. It lays a quiz's assets out in the bucket
// under the quiz's Qid and holds no state besides the client.

#include "core/context.hpp"
#include "storage/asset_writer.hpp"
#include "storage/s3_client.hpp"

#include <memory>

namespace storage {

class S3 final : public AssetWriter {
 public:
  /// The client is shared with whoever else holds it.
  static std::shared_ptr<S3> New(std::shared_ptr<S3Client> client);

  boost::asio::awaitable<std::vector<core::Error>> UploadImages(core::Context ctx, std::string qid,
                                                                Files files, Sizes sizes) override;
  boost::asio::awaitable<std::vector<core::Error>> UploadFonts(core::Context ctx, std::string qid,
                                                               Files files, Sizes sizes) override;
  boost::asio::awaitable<core::Status> UploadScript(
      core::Context ctx, std::string qid, std::shared_ptr<const support::ReadStream> stream,
      std::int64_t size) override;
  boost::asio::awaitable<core::Status> UploadStyle(
      core::Context ctx, std::string qid, std::shared_ptr<const support::ReadStream> stream,
      std::int64_t size) override;

  explicit S3(std::shared_ptr<S3Client> client) : client_(std::move(client)) {}

 private:
  boost::asio::awaitable<std::vector<core::Error>> UploadAll(core::Context ctx, std::string prefix,
                                                             Files files, Sizes sizes);
  std::shared_ptr<S3Client> client_;
};

}  // namespace storage
