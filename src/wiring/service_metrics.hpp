#pragma once
// The service's metrics registry, made only when the admin listener is configured.

#include "core/loops.hpp"

#include <memory>

namespace metrics {
class Registry;
}

namespace wiring {

/// A registry with one slot per loop that serves requests, the process_* metrics and the
/// build info.
std::shared_ptr<metrics::Registry> NewServiceRegistry(const core::Loops& loops);

}  // namespace wiring
