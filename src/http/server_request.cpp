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

std::optional<std::string_view> ServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  return std::nullopt;
}

void ServerRequest::SetLocal(std::string key, std::any value) {
  locals_.emplace_back(std::move(key), std::move(value));
}

const std::any* ServerRequest::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_)
    if (k == key) return &v;
  return nullptr;
}

core::Result<const form::MultipartForm*> ServerRequest::Form() {
  if (form_) return &*form_;
  if (form_error_) return *form_error_;
  // Neither was set: the request had no body.
  auto parsed = form::ParseMultipartBody(Header("Content-Type").value_or(""),
                                         Header("Content-Encoding").value_or(""),
                                         std::make_shared<const std::string>());
  if (!parsed) {
    form_error_ = parsed.error();
    return *form_error_;
  }
  form_ = std::move(*parsed);
  return &*form_;
}

void ServerRequest::SetBody(std::string body, std::string_view content_type) {
  response_body_ = std::move(body);
  response_content_type_ = content_type;
}

void ServerRequest::SendStatus(int status) {
  status_ = status;
  if (response_body_.empty()) {
    response_body_ = std::string(
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
    response_content_type_.clear();
  }
}

void ServerRequest::Answer(int status, std::string body) {
  status_ = status;
  response_body_ = std::move(body);
  response_content_type_.clear();
}

std::string_view ServerRequest::ResponseContentType() const {
  if (!response_content_type_.empty()) return response_content_type_;
  return response_body_.empty() ? std::string_view() : kPlainText;
}

}  // namespace http
