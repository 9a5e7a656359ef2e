#pragma once
// PerLoop<T>: one T for each event loop of a core::Loops, each touched by its loop's
// thread alone, so that none needs a lock. A caller finds its loop's instance with
// Local(); a caller on none of the loops has none, and hops onto one of them first
// (core::HopOntoLoop in core/on_loops.hpp), so that every rule about callers off the
// loops is that one. The other loops' instances are reached by posting to their loops
// (core::OnEveryLoop); only what T makes thread-safe itself (atomics it publishes) may be
// read from another thread directly.
//
// Asio stays out of this header.

#include "core/loops.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace core {

template <class T>
class PerLoop {
 public:
  /// One T per loop, loop i's made by `make(i)`, which returns a std::unique_ptr<T>.
  template <class Make>
  PerLoop(const Loops& loops, Make make) : loops_(loops) {
    instances_.reserve(loops_.Size());
    for (std::size_t i = 0; i < loops_.Size(); ++i) instances_.push_back(make(i));
  }
  /// One default-made T per loop.
  explicit PerLoop(const Loops& loops)
      : PerLoop(loops, [](std::size_t) { return std::make_unique<T>(); }) {}

  const core::Loops& Loops() const { return loops_; }
  std::size_t Size() const { return instances_.size(); }

  /// The index of the calling thread's loop, or Size() when it runs none of them.
  std::size_t Here() const { return loops_.Here(); }
  /// The instance of the calling thread's loop; null for a caller on none of the loops.
  T* Local() const {
    const std::size_t here = Here();
    return here < instances_.size() ? instances_[here].get() : nullptr;
  }
  /// Loop i's instance: to be touched on loop i, or through what T makes thread-safe.
  T& operator[](std::size_t i) const { return *instances_[i]; }

  /// The loop for the next caller that must hop onto one: the loops in turn.
  std::size_t NextTurn() const { return turn_.fetch_add(1, std::memory_order_relaxed) % Size(); }

 private:
  core::Loops loops_;
  // Each on an allocation of its own, so that loops writing theirs do not share a line
  // when T is aligned to one.
  std::vector<std::unique_ptr<T>> instances_;
  mutable std::atomic<std::size_t> turn_{0};
};

}  // namespace core
