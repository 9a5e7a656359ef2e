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

namespace dal {
class DAL;
}
namespace storage {
class AssetWriter;
}

namespace quiz_files {

class QuizFiles final : public http::Controller {
 public:
  /// The asset writer first, the quiz store second.
  static std::shared_ptr<QuizFiles> New(std::shared_ptr<storage::AssetWriter> stDal,
                                        std::shared_ptr<dal::DAL> pgDal);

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
  QuizFiles(std::shared_ptr<storage::AssetWriter> stDal, std::shared_ptr<dal::DAL> pgDal)
      : stDal_(std::move(stDal)), pgDal_(std::move(pgDal)) {}

  std::shared_ptr<storage::AssetWriter> stDal_;
  std::shared_ptr<dal::DAL> pgDal_;
};

}  // namespace quiz_files
