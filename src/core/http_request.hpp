#pragma once
// What the shared middleware needs from an HTTP request, independent of the server
// that carries it. The service's HTTP server implements it; so can a sibling's.

#include <any>
#include <optional>
#include <string>
#include <string_view>

namespace core {

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  /// The request target's path as sent: no query string, not percent-decoded.
  virtual std::string_view Path() const = 0;
  /// The first header field of that name (names compared without letter case).
  virtual std::optional<std::string_view> Header(std::string_view name) const = 0;

  /// Request-local values, alive as long as the request.
  virtual void SetLocal(std::string key, std::any value) = 0;
  /// The first local value stored under `key`, or null.
  virtual const std::any* Local(std::string_view key) const = 0;

  /// A server may show the middleware a request twice: first its head alone, before the
  /// body is read (to refuse it without keeping the body), then the whole request. This
  /// is the middleware's own note, kept from the first look to the second so that the
  /// second may reuse what the first found; null where the server keeps none.
  virtual std::any* MiddlewareNote() { return nullptr; }
  /// Whether this is that first look at the head alone; local values stored then are
  /// dropped.
  virtual bool IsHeadLook() const { return false; }

  /// Adds a field to the request's access-log record (the account a valid token named,
  /// the quiz the request is about). A server without an access log ignores it.
  virtual void AddLogField(std::string /*key*/, std::string /*value*/) {}
};

}  // namespace core
