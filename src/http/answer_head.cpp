#include "http/answer_head.hpp"

#include "http/text.hpp"

#include <boost/beast/http/status.hpp>

#include <array>
#include <charconv>
#include <memory_resource>
#include <vector>

namespace http {
namespace {

struct Field {
  std::string_view name, value;
};

std::string_view TrimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The head's fields in order; setting a name drops every earlier field of that name. An
// answer's usual handful of fields needs no allocation.
class FieldList {
 public:
  FieldList() : fields_(&inline_) {}
  void Set(std::string_view name, std::string_view value) {
    Erase(name);
    fields_.push_back(Field{name, TrimBlanks(value)});
  }
  void Erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
  }
  const std::pmr::vector<Field>& Fields() const { return fields_; }
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::array<std::byte, 8 * sizeof(Field)> storage_;
  std::pmr::monotonic_buffer_resource inline_{storage_.data(), storage_.size()};
  std::pmr::vector<Field> fields_;
};

}  // namespace

std::string_view BuildAnswerHead(std::string& out, const ServerRequest& request, bool keepAlive,
                                 std::string_view requestId, const ServerRequest::Fields& after) {
  int status = request.ResponseStatus();
  if (status < 100 || status > 999) status = 500;  // not a status line a client can read
  // These statuses carry no body by definition; a handler's text is dropped.
  const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  const bool headOnly = request.Method() == "HEAD";
  const std::string& body = request.ResponseBody();

  FieldList fields;
  fields.Reserve(request.ResponseHeaders().size() + after.size() + 4);
  if (!keepAlive) fields.Set("Connection", "close");
  const std::string_view contentType =
      bodiless ? std::string_view() : request.ResponseContentType();
  if (!contentType.empty()) fields.Set("Content-Type", contentType);
  for (const auto& [name, value] : request.ResponseHeaders()) fields.Set(name, value);
  if (!requestId.empty()) fields.Set("X-Request-Id", requestId);
  for (const auto& [name, value] : after) fields.Set(name, value);
  std::array<char, 24> lengthDigits;
  if (bodiless) {
    // Whatever a handler set: a 1xx, 204 or 304 answer carries no length.
    fields.Erase("Content-Length");
  } else {
    const auto end =
        std::to_chars(lengthDigits.data(), lengthDigits.data() + lengthDigits.size(), body.size())
            .ptr;
    fields.Set("Content-Length", std::string_view(lengthDigits.data(), end));
  }

  out.clear();
  out.append("HTTP/1.1 ");
  std::array<char, 4> statusDigits;  // three, as checked above
  out.append(
      statusDigits.data(),
      std::to_chars(statusDigits.data(), statusDigits.data() + statusDigits.size(), status).ptr);
  out.push_back(' ');
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& f : fields.Fields()) {
    out.append(f.name);
    out.append(": ");
    out.append(f.value);
    out.append("\r\n");
  }
  out.append("\r\n");
  if (bodiless || headOnly) return {};
  return body;
}

}  // namespace http
