#include "http/server_metrics.hpp"

#include "form/form_memory.hpp"
#include "http/server_request.hpp"
#include "http/text.hpp"

#include <algorithm>
#include <array>

namespace http {
namespace {

// The statuses the service and its framework answer with; any other is counted as "other".
constexpr std::array<std::string_view, 14> kCodes = {"200", "204", "400", "401", "403",
                                                     "404", "405", "406", "413", "415",
                                                     "424", "431", "500", "503"};
// The same statuses as numbers, for finding a status's label without writing it out.
constexpr std::array<int, kCodes.size()> kCodeNumbers = {200, 204, 400, 401, 403, 404, 405,
                                                         406, 413, 415, 424, 431, 500, 503};

// Lists each path once, in order of first appearance, although a path served for several methods
// stands in several tables. Middleware entries get no label.
std::vector<std::string> RoutePaths(const RouteTables& tables) {
  std::vector<std::string> paths;
  for (std::size_t m = 0; m < kMethods.size(); ++m)
    for (const auto& entry : tables.Table(m))
      if (!entry.middleware && std::find(paths.begin(), paths.end(), entry.path) == paths.end())
        paths.push_back(entry.path);
  return paths;
}

std::vector<std::string> WithOther(std::vector<std::string> values) {
  values.emplace_back("other");
  return values;
}

template <std::size_t N>
std::vector<std::string> Texts(const std::array<std::string_view, N>& values) {
  return std::vector<std::string>(values.begin(), values.end());
}

std::size_t CodeIndex(int status) {
  return static_cast<std::size_t>(std::find(kCodeNumbers.begin(), kCodeNumbers.end(), status) -
                                  kCodeNumbers.begin());
}

}  // namespace

ServerMetrics::ServerMetrics(std::shared_ptr<metrics::Registry> registry, const RouteTables& tables)
    : registry_(std::move(registry)),
      routeKeys_([&] {
        std::vector<std::string> keys;
        for (const auto& p : RoutePaths(tables)) keys.push_back(RoutingPath(p));
        return keys;
      }()),
      requests_(registry_->AddCounter(
          "quiz_assets_http_requests_total",
          "HTTP requests answered, by route (\"other\": no route matched), method and status.",
          {{"route", WithOther(RoutePaths(tables))},
           {"method", WithOther(Texts(kMethods))},
           {"code", WithOther(Texts(kCodes))}})),
      durations_(registry_->AddHistogram(
          "quiz_assets_http_request_duration_seconds",
          "Time from a request's first byte to the end of its answer, by route and status.",
          {{"route", WithOther(RoutePaths(tables))}, {"code", WithOther(Texts(kCodes))}},
          metrics::DurationBuckets())),
      bodyBytes_(registry_->AddCounter("quiz_assets_http_request_body_bytes_total",
                                       "Bytes of request bodies read in full, by route.",
                                       {{"route", WithOther(RoutePaths(tables))}})),
      open_(
          registry_->AddGauge("quiz_assets_http_open_connections", "Client connections open now.")),
      inFlight_(registry_->AddGauge(
          "quiz_assets_http_requests_in_flight",
          "Requests being handled now: from a read head to the end of the answer.")) {
  requests_.OmitZeroSeries();
  durations_.OmitEmptySeries();
  // The budget is the process's, so it is read at each scrape rather than counted here.
  registry_->AddCollector([](metrics::TextWriter& out) {
    const form::FormMemoryStats s = form::FormMemoryUse();
    out.Family("quiz_assets_form_memory_bytes",
               "Request-body memory held now, of the process-wide budget: by requests, and in "
               "blocks kept for reuse.",
               metrics::Type::kGauge);
    out.Sample("quiz_assets_form_memory_bytes", {}, static_cast<std::uint64_t>(s.inUse + s.pooled));
    out.Family("quiz_assets_form_memory_budget_bytes",
               "The process-wide budget of request-body memory (HTTP_FORM_MEMORY).",
               metrics::Type::kGauge);
    out.Sample("quiz_assets_form_memory_budget_bytes", {}, static_cast<std::uint64_t>(s.budget));
    out.Family("quiz_assets_form_spilled_bytes_total",
               "Bytes of uploaded files written to temporary files once the budget was spent.",
               metrics::Type::kCounter);
    out.Sample("quiz_assets_form_spilled_bytes_total", {}, s.spilled);
  });
}

std::size_t ServerMetrics::RouteOf(std::string_view path) const {
  if (path.empty()) return routeKeys_.size();
  // RoutingPath(path) compared without being made: the keys are lower-case already.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  for (std::size_t i = 0; i < routeKeys_.size(); ++i)
    if (EqualsIgnoreCase(path, routeKeys_[i])) return i;
  return routeKeys_.size();
}

std::size_t ServerMetrics::MethodOf(std::string_view method) {
  return MethodIndex(method).value_or(kMethods.size());
}

void ServerMetrics::Answered(std::size_t slot, std::size_t route, std::size_t method, int status,
                             std::chrono::steady_clock::duration took, std::uint64_t bodyBytes) {
  const std::size_t code = CodeIndex(status);
  requests_.Add(slot, requests_.Labels().Index({route, method, code}));
  durations_.Observe(slot, durations_.Labels().Index({route, code}),
                     std::chrono::duration<double>(took).count());
  if (bodyBytes != 0) bodyBytes_.Add(slot, route, bodyBytes);
}

void RequestTally::Head(std::string_view method, std::string_view target) {
  if (!metrics_) return;
  underWay_ = metrics_->RequestStarted(slot_);
  method_ = ServerMetrics::MethodOf(method);
  route_ = metrics_->RouteOf(TargetPath(target));
}

}  // namespace http
