#include "http/cors.hpp"

#include "http/route_table.hpp"
#include "http/server_request.hpp"
#include "http/text.hpp"

#include <algorithm>
#include <array>

namespace http {
namespace {

// Preflight results a browser may reuse for this long (seconds), per origin and path.
constexpr std::string_view kMaxAge = "600";
// What the quiz editor's uploads set on top of the safelisted fields, and the fields
// that tie its requests to the service's records.
constexpr std::array<std::string_view, 4> kAllowedHeaders = {"Authorization", "Content-Type",
                                                             "X-Request-Id", "traceparent"};
// Answer fields a page's script may read besides the safelisted ones: the request id to
// quote in a report, and when to try again after a 503 or 429.
constexpr std::string_view kExposedHeaders = "X-Request-Id, Retry-After";

}  // namespace

CorsPolicy::CorsPolicy(std::vector<std::string> origins,
                       const std::vector<std::string>& extraHeaders) {
  if (origins.size() == 1 && origins.front() == "*")
    any_ = true;
  else
    origins_ = std::move(origins);
  std::vector<std::string_view> names(kAllowedHeaders.begin(), kAllowedHeaders.end());
  for (const auto& extra : extraHeaders) {
    const bool known = std::any_of(names.begin(), names.end(),
                                   [&](std::string_view n) { return EqualsIgnoreCase(n, extra); });
    if (!known) names.emplace_back(extra);
  }
  for (const auto name : names) {
    if (!allowedHeaders_.empty()) allowedHeaders_ += ", ";
    allowedHeaders_ += name;
  }
}

std::optional<std::string> CorsPolicy::AllowOrigin(std::string_view origin, bool withCookie) const {
  if (origin.empty()) return std::nullopt;
  if (any_) {
    if (withCookie) return std::nullopt;
    return std::string("*");
  }
  // Exact bytes: browsers serialize origins one way only, so no folding is needed and
  // none may widen what is allowed.
  if (std::find(origins_.begin(), origins_.end(), origin) == origins_.end()) return std::nullopt;
  return std::string(origin);
}

CorsPolicy::Fields CorsPolicy::AnswerFields(std::string_view origin, bool withCookie) const {
  auto allowed = AllowOrigin(origin, withCookie);
  if (!allowed) return {};
  return {{"Access-Control-Allow-Origin", std::move(*allowed)},
          {"Vary", "Origin"},
          {"Access-Control-Expose-Headers", std::string(kExposedHeaders)}};
}

CorsPolicy::Fields CorsPolicy::AnswerFieldsFromRawHead(std::string_view rest,
                                                       std::string_view parsedOrigin,
                                                       bool cookie) const {
  if (!Enabled()) return {};
  std::optional<std::string_view> origin;
  if (!parsedOrigin.empty()) origin = parsedOrigin;
  // One field per line until the empty line (the request line is no "name:" line a
  // browser could send); a line cut off by the end of what was read is not trusted.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    if (EqualsIgnoreCase(name, "Origin") && !origin)
      origin = TrimSpaces(line.substr(colon + 1));
    else if (EqualsIgnoreCase(name, "Cookie"))
      cookie = true;
  }
  return AnswerFields(origin.value_or(""), cookie);
}

bool CorsPolicy::AnswerPreflight(const RouteTables& tables, ServerRequest& request) const {
  if (!Enabled() || request.Method() != "OPTIONS") return false;
  const auto origin = request.Header("Origin");
  if (!origin || !request.Header("Access-Control-Request-Method")) return false;
  if (!AllowOrigin(*origin, request.Header("Cookie").has_value())) return false;
  const auto methods = tables.MethodsMatching(RoutingPath(request.Path()));
  if (methods.empty()) return false;
  request.Answer(204, "");
  request.AddResponseHeader("Access-Control-Allow-Methods", JoinMethods(methods));
  request.AddResponseHeader("Access-Control-Allow-Headers", allowedHeaders_);
  request.AddResponseHeader("Access-Control-Max-Age", std::string(kMaxAge));
  return true;
}

}  // namespace http
