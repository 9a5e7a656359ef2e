#include "wiring/service_metrics.hpp"

#include "metrics/process_metrics.hpp"
#include "metrics/registry.hpp"

#include <boost/asio/io_context.hpp>

namespace wiring {

std::shared_ptr<metrics::Registry> NewServiceRegistry(const core::Loops& loops) {
  auto registry = std::make_shared<metrics::Registry>(loops);
  metrics::AddProcessMetrics(*registry);
  return registry;
}

}  // namespace wiring
