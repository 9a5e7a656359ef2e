#include "wiring/service_metrics.hpp"

#include "metrics/process_metrics.hpp"
#include "metrics/registry.hpp"

#include <boost/asio/io_context.hpp>

namespace wiring {

std::shared_ptr<metrics::Registry> NewServiceRegistry(const core::Loops& loops) {
  auto registry = std::make_shared<metrics::Registry>(loops);
  metrics::AddProcessMetrics(*registry);
  // Constant 1, so that the labels can be joined onto other series in queries.
  auto& build = registry->AddGauge(
      "quiz_assets_build_info", "The version and the commit the binary was built from.",
      {{"version", {QUIZ_ASSETS_VERSION}}, {"commit", {QUIZ_ASSETS_COMMIT}}});
  build.Add(registry->OffLoopSlot(), 0, 1);
  return registry;
}

}  // namespace wiring
