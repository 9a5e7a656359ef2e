#pragma once
// What the server counts when it is given a registry: requests by route, method and
// status, their durations by route, body bytes, and the connections open and requests
// under way now. Recorded from the connection's own loop into that loop's slot.

#include "http/route_table.hpp"
#include "metrics/registry.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class ServerMetrics {
 public:
  /// Registers the families; the route label takes the paths of `tables`' routes.
  ServerMetrics(std::shared_ptr<metrics::Registry> registry, const RouteTables& tables);

  metrics::Registry& Registry() const { return *registry_; }
  void ConnectionOpened(std::size_t slot) { open_.Add(slot, 0, 1); }
  void ConnectionClosed(std::size_t slot) { open_.Add(slot, 0, -1); }
  /// A request under way from its head to the end of its answer, for as long as the
  /// hold lives.
  metrics::GaugeHold RequestStarted(std::size_t slot) { return {inFlight_, slot}; }
  /// The route label's index for `path` as sent (empty when the head could not be read):
  /// the route it names whatever the method, else "other".
  std::size_t RouteOf(std::string_view path) const;
  /// The method label's index for `method` as sent: one of the nine, else "other".
  static std::size_t MethodOf(std::string_view method);
  /// One answered request, its labels' indexes from RouteOf and MethodOf; `bodyBytes` of
  /// a body read in full.
  void Answered(std::size_t slot, std::size_t route, std::size_t method, int status,
                std::chrono::steady_clock::duration took, std::uint64_t bodyBytes);

 private:
  std::shared_ptr<metrics::Registry> registry_;  // outlives the families it owns
  std::vector<std::string> routeKeys_;           // RoutingPath of each route label, "other" last
  metrics::Counter& requests_;
  metrics::Histogram& durations_;
  metrics::Counter& bodyBytes_;
  metrics::Gauge& open_;
  metrics::Gauge& inFlight_;
};

/// One request's entry in the server's metrics, written by Finish once the answer went
/// out (or, failing that, when the tally is destroyed); nothing is written for a request
/// that got no answer. From its head on, the request counts as under way until the tally
/// is destroyed. Its labels are worked out once, from the head, and nothing is copied for
/// them.
class RequestTally {
 public:
  using Clock = std::chrono::steady_clock;
  /// `start`: when the request's head began to arrive.
  RequestTally(ServerMetrics* metrics, std::size_t slot, Clock::time_point start)
      : metrics_(metrics),
        slot_(slot),
        start_(start),
        route_(metrics ? metrics->RouteOf({}) : 0),
        method_(ServerMetrics::MethodOf({})) {}
  RequestTally(const RequestTally&) = delete;
  RequestTally& operator=(const RequestTally&) = delete;
  ~RequestTally() {
    if (metrics_ && status_ != 0) Finish(Clock::now());
  }

  void Head(std::string_view method, std::string_view target);
  void Body(std::uint64_t bytes) { bodyBytes_ = bytes; }
  /// Notes the status the request is answered with, and returns it.
  int Answer(int status) {
    status_ = status;
    return status;
  }
  /// Writes the entry of a request whose answer ended at `end` (the caller's clock
  /// reading, which it uses for more than this); the first call alone writes.
  void Finish(Clock::time_point end) {
    if (metrics_ && status_ != 0)
      metrics_->Answered(slot_, route_, method_, status_, end - start_, bodyBytes_);
    status_ = 0;
  }

 private:
  ServerMetrics* metrics_;
  std::size_t slot_;
  Clock::time_point start_;
  std::size_t route_;
  std::size_t method_;
  std::uint64_t bodyBytes_ = 0;
  int status_ = 0;
  metrics::GaugeHold underWay_;  // released after the entry above is written
};

}  // namespace http
