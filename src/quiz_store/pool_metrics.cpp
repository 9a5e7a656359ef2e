/*
 * Registers a collector that locks the weak store pointer, takes one Stats() snapshot and writes
 * every gauge from it, or writes nothing when the store is gone.
 */
#include "quiz_store/pool_metrics.hpp"

#include "metrics/registry.hpp"
#include "quiz_store/dal.hpp"

namespace quiz_store {

void AddPoolMetrics(metrics::Registry& registry, std::weak_ptr<DAL> store) {
  registry.AddCollector([store = std::move(store)](metrics::TextWriter& out) {
    // Keeps the store alive until the last sample; if its other owners let go meanwhile, it is
    // destroyed here, on the collecting thread.
    const auto held = store.lock();
    if (!held) return;
    const DAL::PoolStats s = held->Stats();
    const auto n = [](std::size_t v) { return static_cast<std::uint64_t>(v); };
    out.Family("quiz_assets_db_pool_connections",
               "Connections of the quiz store's pool, by state (in_use: lent out or opening).",
               metrics::Type::kGauge);
    // One family with two samples, told apart by the state label.
    out.Sample("quiz_assets_db_pool_connections", {{"state", "in_use"}}, n(s.inUse));
    out.Sample("quiz_assets_db_pool_connections", {{"state", "idle"}}, n(s.idle));
    out.Family("quiz_assets_db_pool_waiters", "Lookups waiting for a pooled connection.",
               metrics::Type::kGauge);
    out.Sample("quiz_assets_db_pool_waiters", {}, n(s.waiting));
    out.Family("quiz_assets_db_pool_max_connections", "The most connections the pool opens.",
               metrics::Type::kGauge);
    out.Sample("quiz_assets_db_pool_max_connections", {}, n(s.max));
  });
}

}  // namespace quiz_store
