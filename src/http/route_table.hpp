#pragma once
// The route tables: one ordered list of entries per HTTP method, filled once while the
// server is built and only read afterwards. Matching ignores letter case and trailing
// slashes and never decodes percent-escapes, so "/quiz/put%49mages" is not a route.

#include "core/middleware.hpp"
#include "http/controller.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

/// The nine methods, in the fixed order of the tables and of the route list.
inline constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

/// The table index of `method`, compared case-sensitively ("put" is no method).
std::optional<std::size_t> MethodIndex(std::string_view method);

/// A group prefix joined with a route path as a controller registers it:
/// ("quiz", "/putImages") and ("quiz/", "putImages") both give "/quiz/putImages".
std::string JoinRoutePath(std::string_view prefix, std::string_view path);

/// The path routes are matched on: lower-cased, trailing "/" removed (except for "/").
std::string RoutingPath(std::string_view path);

/// Methods as an Allow field lists them: "GET, PUT".
std::string JoinMethods(const std::vector<std::string_view>& methods);

/// `text` with & < > ' " written as HTML character references.
std::string EscapeHtml(std::string_view text);

struct RouteEntry {
  std::string method;
  std::string path;  ///< as registered (letter case kept); what the route list shows
  std::string key;   ///< RoutingPath(path)
  bool middleware = false;
  Handler handler;  ///< empty for the middleware entry
};

class RouteTables {
 public:
  /// Appends the middleware entry (path "/") to each of the nine tables; it runs `mw`.
  void AddMiddleware(core::Middleware mw);
  const core::Middleware& Middleware() const { return middleware_; }
  /// Appends a route; false when the method (after upper-casing) is none of the nine.
  bool AddRoute(std::string_view method, std::string path, Handler handler);

  const std::vector<RouteEntry>& Table(std::size_t methodIndex) const {
    return tables_[methodIndex];
  }
  /// "Registered routes:" and one "METHOD path" line per entry, tables in fixed order.
  std::string RouteList() const;
  std::size_t EntryCount() const;
  /// The methods (in fixed order) whose tables hold a route, not middleware, for `key`.
  std::vector<std::string_view> MethodsMatching(std::string_view key) const;

 private:
  std::array<std::vector<RouteEntry>, kMethods.size()> tables_;
  core::Middleware middleware_;
};

/// The route group handed to a controller: registers under a fixed prefix.
class GroupRouter final : public Router {
 public:
  using Reject = std::function<void(std::string_view method, std::string_view path)>;
  GroupRouter(RouteTables& tables, std::string prefix, Reject onUnknownMethod)
      : tables_(tables), prefix_(std::move(prefix)), onUnknown_(std::move(onUnknownMethod)) {}
  void Add(std::string_view method, std::string_view path, Handler handler) override;

 private:
  RouteTables& tables_;
  std::string prefix_;
  Reject onUnknown_;
};

}  // namespace http
