#pragma once
// The registry slot of the loop an executor belongs to. Include from .cpp files that
// already use Asio: it needs the executor's full type.

#include "metrics/registry.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace metrics {

template <class Executor>
std::size_t SlotOf(const Registry& registry, const Executor& ex) {
  return registry.Slot(boost::asio::query(ex, boost::asio::execution::context));
}

}  // namespace metrics
