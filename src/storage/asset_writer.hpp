#pragma once
// The asset writer: the four writes of a quiz's assets into the bucket, each under the
// quiz's Qid. `AssetWriter` is what the controllers call (their tests may put a small
// fake behind it); `S3` is the asset writer itself, over the S3 client.

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/object_headers.hpp"
#include "support/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storage {

/// Name (an image's generated name, a font's file name) to the stream of its content.
using Files = std::map<std::string, std::shared_ptr<const support::ReadStream>>;
/// Name to declared size; a name missing here is stored with size 0.
using Sizes = std::map<std::string, std::int64_t>;

class AssetWriter {
 public:
  virtual ~AssetWriter() = default;

  /// Stores every file under "tolvaimages/<qid>/<name>", all at once; returns the failures
  /// in the order the failing uploads finished (empty when all were stored).
  virtual boost::asio::awaitable<std::vector<core::Error>> UploadImages(core::Context ctx,
                                                                        std::string qid,
                                                                        Files files,
                                                                        Sizes sizes) = 0;
  /// The same under "tolvafonts/<qid>/<name>".
  virtual boost::asio::awaitable<std::vector<core::Error>> UploadFonts(core::Context ctx,
                                                                       std::string qid, Files files,
                                                                       Sizes sizes) = 0;
  /// Stores "tolvascript/<qid>.js".
  virtual boost::asio::awaitable<core::Status> UploadScript(
      core::Context ctx, std::string qid, std::shared_ptr<const support::ReadStream> stream,
      std::int64_t size) = 0;
  /// Stores "tolvastyle/<qid>.css".
  virtual boost::asio::awaitable<core::Status> UploadStyle(
      core::Context ctx, std::string qid, std::shared_ptr<const support::ReadStream> stream,
      std::int64_t size) = 0;
};

/// The bucket every asset goes to.
inline constexpr std::string_view kBucket = "05cf2aab-c44ce192-6ac0-4560-a16b-c4c97a853967";

class S3Client;

/// The asset writer over the S3 client: it lays a quiz's assets out in the bucket, each
/// with the headers `headers` gives its kind, and holds no state besides the client and
/// those settings.
class S3 final : public AssetWriter {
 public:
  /// The client is shared with whoever else holds it.
  static std::shared_ptr<S3> New(std::shared_ptr<S3Client> client,
                                 ObjectHeaderSettings headers = {});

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

  S3(std::shared_ptr<S3Client> client, ObjectHeaderSettings headers)
      : client_(std::move(client)), headers_(std::move(headers)) {}

 private:
  boost::asio::awaitable<core::Status> UploadOne(core::Context ctx, std::string key, AssetKind kind,
                                                 std::shared_ptr<const support::ReadStream> stream,
                                                 std::int64_t size);
  boost::asio::awaitable<std::vector<core::Error>> UploadAll(core::Context ctx, std::string prefix,
                                                             AssetKind kind, Files files,
                                                             Sizes sizes);
  std::shared_ptr<S3Client> client_;
  ObjectHeaderSettings headers_;
};

}  // namespace storage
