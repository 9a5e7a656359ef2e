#pragma once
// The quiz store's pool gauges, read at each scrape.

#include <memory>

namespace metrics {
class Registry;
}

namespace quiz_store {

class DAL;

/// Pool connections by state, waiters and the pool's size. The store is not kept alive
/// by the registry: once it is gone the gauges are left out.
void AddPoolMetrics(metrics::Registry& registry, std::weak_ptr<DAL> store);

}  // namespace quiz_store
