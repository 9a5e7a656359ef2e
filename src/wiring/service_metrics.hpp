#pragma once
// The service's metrics registry, made only when the admin listener is configured, and
// the quiz store's pool gauges, read at each scrape.

#include "core/loops.hpp"

#include <memory>

namespace dal {
class DAL;
}
namespace metrics {
class Registry;
}

namespace wiring {

/// A registry with one slot per loop that serves requests, and the process_* metrics.
std::shared_ptr<metrics::Registry> NewServiceRegistry(const core::Loops& loops);

/// Pool connections by state, waiters and the pool's size. The store is not kept alive
/// by the registry: once it is gone the gauges are left out.
void AddQuizStoreMetrics(metrics::Registry& registry, std::weak_ptr<dal::DAL> store);

}  // namespace wiring
