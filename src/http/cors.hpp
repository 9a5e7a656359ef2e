#pragma once
// Answers to browsers on other origins. While no origin is allowed this adds nothing and
// answers nothing. With allowed origins, a preflight (OPTIONS with Origin and
// Access-Control-Request-Method) of a routed path is answered 204 ahead of the bearer
// check, and every other answer to an allowed origin, the server's own refusals among
// them, carries Access-Control-Allow-Origin, Vary: Origin and the fields a page may read
// (Access-Control-Expose-Headers). Other origins are served as if this did not exist.
//
// Credentials: the bearer token a page puts in Authorization is no credential to a
// browser, only cookies (and HTTP authentication, TLS client certificates) are. The
// service reads none of them and never sends Access-Control-Allow-Credentials, so a
// browser refuses every credentialed cross-origin request whatever is allowed. With "*"
// allowed, a request that carries a Cookie gets no cross-origin header at all, so "*"
// never goes out with credentials.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class RouteTables;
class ServerRequest;

class CorsPolicy {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  /// Allows no origin.
  CorsPolicy() = default;
  /// `origins`: exact origins as browsers send them, or the single entry "*" (any).
  /// `extraHeaders`: request header fields a preflight allows besides the service's own.
  explicit CorsPolicy(std::vector<std::string> origins,
                      const std::vector<std::string>& extraHeaders = {});

  bool Enabled() const { return any_ || !origins_.empty(); }

  /// The Access-Control-Allow-Origin value for a request whose Origin is `origin`
  /// (empty: none sent), or nothing when that origin gets no cross-origin answer.
  std::optional<std::string> AllowOrigin(std::string_view origin, bool withCookie) const;

  /// The fields every answer to such a request carries: Access-Control-Allow-Origin,
  /// Vary and Access-Control-Expose-Headers, or none.
  Fields AnswerFields(std::string_view origin, bool withCookie) const;
  /// The same for a request head the server refused before it was parsed whole (too
  /// long, malformed): `origin` and `withCookie` from the fields parsed before the
  /// refusal, else the Origin and Cookie lines of the raw rest, as far as it was read.
  Fields AnswerFieldsFromRawHead(std::string_view rest, std::string_view origin = {},
                                 bool withCookie = false) const;

  /// Answers `request` 204 with the allowed methods and headers when it is a preflight
  /// from an allowed origin for a path that has routes; false leaves it untouched. The
  /// fields of AnswerFields are not among those added.
  bool AnswerPreflight(const RouteTables& tables, ServerRequest& request) const;

 private:
  std::vector<std::string> origins_;
  bool any_ = false;
  std::string allowedHeaders_;  // the Access-Control-Allow-Headers value
};

}  // namespace http
