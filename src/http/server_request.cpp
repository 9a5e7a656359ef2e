#include "http/server_request.hpp"

#include "form/form_reader.hpp"
#include "http/text.hpp"

#include <boost/beast/http/status.hpp>

namespace http {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

}  // namespace

std::string_view TargetPath(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

ServerRequest::ServerRequest(std::string method, std::string target, Fields fields,
                             core::Context ctx, std::size_t loop)
    : method_(std::move(method)),
      target_(std::move(target)),
      path_(TargetPath(target_)),
      fields_(std::move(fields)),
      ctx_(std::move(ctx)),
      loop_(loop) {}

ServerRequest::ServerRequest(std::string method, std::string target, Fields fields, ChildOf ctx,
                             std::size_t loop)
    : method_(std::move(method)),
      target_(std::move(target)),
      path_(TargetPath(target_)),
      fields_(std::move(fields)),
      parent_(std::move(ctx.parent)),
      loop_(loop) {}

std::optional<std::string_view> ServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  return std::nullopt;
}

void ServerRequest::SetLocal(std::string key, std::any value) {
  locals_.emplace_back(std::move(key), std::move(value));
}

// The first value set under a key is the one found. The pointer holds until the next SetLocal,
// which may move the entries.
const std::any* ServerRequest::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_)
    if (k == key) return &v;
  return nullptr;
}

core::Result<const form::MultipartForm*> ServerRequest::Form() {
  if (form_) return &*form_;
  if (formError_) return *formError_;
  // Neither was set: the request had no body.
  auto parsed = form::ParseMultipartBody(Header("Content-Type").value_or(""),
                                         Header("Content-Encoding").value_or(""),
                                         std::make_shared<const std::string>());
  if (!parsed) {
    formError_ = parsed.error();
    return *formError_;
  }
  form_ = std::move(*parsed);
  return &*form_;
}

void ServerRequest::SetBody(std::string body, std::string_view contentType) {
  responseBody_ = std::move(body);
  responseContentType_ = contentType;
}

void ServerRequest::SendStatus(int status) {
  status_ = status;
  if (responseBody_.empty()) {
    responseBody_ = std::string(
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
    responseContentType_.clear();
  }
}

void ServerRequest::Answer(int status, std::string body) {
  status_ = status;
  responseBody_ = std::move(body);
  responseContentType_.clear();
}

std::string_view ServerRequest::ResponseContentType() const {
  if (!responseContentType_.empty()) return responseContentType_;
  return responseBody_.empty() ? std::string_view() : kPlainText;
}

}  // namespace http
