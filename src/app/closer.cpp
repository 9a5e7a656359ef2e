/*
 * Walks the closers backwards, giving each a copy of one context.
 */
#include "app/closer.hpp"

#include <optional>

namespace app {

core::Status CloserGroup::Call(core::Context ctx) {
  std::optional<core::Error> first;
  for (auto it = closers_.rbegin(); it != closers_.rend(); ++it) {
    // A null entry is skipped, not a failure.
    if (!*it) continue;
    auto st = (*it)->Close(ctx);
    if (!st && !first) first = st.error();
  }
  if (first) return *first;
  return core::Ok();
}

}  // namespace app
