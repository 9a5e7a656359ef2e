#include "core/loops.hpp"

#include "core/this_thread_loop.hpp"

namespace core {

std::size_t Loops::Here() const {
  const ThisThreadLoop& here = ThisThreadLoop::Get();
  if (here.io == nullptr) return loops_.size();
  // These are most often the owner's loops, in its order; else look the loop up.
  if (here.index < loops_.size() && loops_[here.index] == here.io) return here.index;
  for (std::size_t i = 0; i < loops_.size(); ++i)
    if (loops_[i] == here.io) return i;
  return loops_.size();
}

}  // namespace core
