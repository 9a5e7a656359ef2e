#pragma once
// QuizFiles: the controller of a quiz's assets. It owns the two upload endpoints and the
// checks both run before anything is written (an authenticated account, a multipart
// form, a quiz id naming a quiz of that account). It keeps no state of any request, so
// one instance serves every request at once.

#include "http/controller.hpp"
#include "http/request_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quiz_store {
class DAL;
}
namespace metrics {
class Registry;
}
namespace support {
class Logger;
}
namespace storage {
class AssetWriter;
}

namespace quiz_files {

class FilesMetrics;
class UploadLimit;

class QuizFiles final : public http::Controller {
 public:
  /// The asset writer first, the quiz store second; the logger, when given, gets the
  /// records of failed requests and must outlive the controller. Uploads and lookups are
  /// counted in `registry` when one is given. With `uploadLimit`, an account past it gets
  /// 429 before its quiz is looked up.
  static std::shared_ptr<QuizFiles> New(std::shared_ptr<storage::AssetWriter> assetWriter,
                                        std::shared_ptr<quiz_store::DAL> quizStore,
                                        support::Logger* logger = nullptr,
                                        std::shared_ptr<metrics::Registry> registry = {},
                                        std::shared_ptr<UploadLimit> uploadLimit = {});
  ~QuizFiles() override;

  static constexpr std::string_view kImagesRoute = "PUT /quiz/putImages";
  static constexpr std::string_view kCustomRoute = "PUT /quiz/customization";

  /// "quiz": the routes live under /quiz.
  std::string Name() const override { return "quiz"; }
  /// PUT /customization, then PUT /putImages.
  void Register(http::Router& router) override;

  /// PUT /quiz/putImages: stores every "image" file part under a generated name and
  /// answers the map from file name to stored name.
  boost::asio::awaitable<core::Status> UploadImages(http::RequestContext& c);
  /// PUT /quiz/customization: stores the first "script" part, the first "style" part and
  /// every "fonts" part, the three kinds at the same time, and answers "OK".
  boost::asio::awaitable<core::Status> UploadCustom(http::RequestContext& c);

 private:
  QuizFiles(std::shared_ptr<storage::AssetWriter> assetWriter,
            std::shared_ptr<quiz_store::DAL> quizStore, support::Logger* logger,
            std::shared_ptr<metrics::Registry> registry, std::shared_ptr<UploadLimit> uploadLimit);

  std::shared_ptr<storage::AssetWriter> assetWriter_;
  std::shared_ptr<quiz_store::DAL> quizStore_;
  support::Logger* logger_;
  std::unique_ptr<FilesMetrics> metrics_;
  std::shared_ptr<UploadLimit> uploadLimit_;
};

}  // namespace quiz_files
