#include "http/cors.hpp"

#include "http/route_table.hpp"
#include "http/server_request.hpp"
#include "http/text.hpp"

#include <algorithm>

namespace http {
namespace {

// Preflight results a browser may reuse for this long (seconds), per origin and path.
constexpr std::string_view kMaxAge = "600";
// What the quiz editor's uploads set on top of the safelisted fields.
constexpr std::string_view kAllowedHeaders = "Authorization, Content-Type";

}  // namespace

CorsPolicy::CorsPolicy(std::vector<std::string> origins) {
  if (origins.size() == 1 && origins.front() == "*")
    any_ = true;
  else
    origins_ = std::move(origins);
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
  return {{"Access-Control-Allow-Origin", std::move(*allowed)}, {"Vary", "Origin"}};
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
  request.AddResponseHeader("Access-Control-Allow-Headers", std::string(kAllowedHeaders));
  request.AddResponseHeader("Access-Control-Max-Age", std::string(kMaxAge));
  return true;
}

void AddAnswerFields(ServerRequest& request, const CorsPolicy::Fields& fields) {
  for (const auto& [name, value] : fields) request.AddResponseHeader(name, value);
}

}  // namespace http
