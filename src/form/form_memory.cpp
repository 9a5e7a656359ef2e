/*
 * Tallies form memory in relaxed atomics: leases move the request count, and the block pool
 * reports what it keeps. Reserve refuses what does not fit, after having the pool free blocks,
 * while Take adds unchecked, so use may pass the limit. Counters are loaded one by one, so a
 * snapshot can mix moments.
 */
#include "form/form_memory.hpp"

#include "form/block_pool.hpp"

#include <algorithm>
#include <atomic>

namespace form {
namespace {

std::atomic<std::size_t> budget{kDefaultFormMemory};
std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> pooled{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::uint64_t> spilled{0};

void RaisePeak(std::size_t now) {
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has recorded a peak as
  // high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void SetFormMemoryBudget(std::size_t bytes) {
  budget.store(bytes, std::memory_order_relaxed);
  const std::size_t held =
      inUse.load(std::memory_order_relaxed) + pooled.load(std::memory_order_relaxed);
  if (held > bytes) FreePooledBlocks(held - bytes);
}

FormMemoryStats FormMemoryUse() {
  FormMemoryStats s;
  s.budget = budget.load(std::memory_order_relaxed);
  s.inUse = inUse.load(std::memory_order_relaxed);
  s.pooled = pooled.load(std::memory_order_relaxed);
  s.peak = peak.load(std::memory_order_relaxed);
  s.spilled = spilled.load(std::memory_order_relaxed);
  return s;
}

void ResetFormMemoryPeak() {
  peak.store(inUse.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void CountSpilled(std::size_t bytes) {
  spilled.fetch_add(bytes, std::memory_order_relaxed);
}

void CountPooled(std::ptrdiff_t delta) {
  // A negative delta wraps when cast, and the modular addition then subtracts it.
  pooled.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
}

bool FormMemoryLease::Reserve(std::size_t bytes) {
  if (bytes == 0) return true;
  const std::size_t limit = budget.load(std::memory_order_relaxed);
  std::size_t used = inUse.load(std::memory_order_relaxed);
  for (;;) {
    // Testing `used > limit` first keeps `limit - used` from wrapping.
    if (used > limit || bytes > limit - used) return false;
    // Pooled blocks are the budget's too: when they stand in the way they go, for as long
    // as there are some (other loops may pool blocks meanwhile).
    const std::size_t kept = pooled.load(std::memory_order_relaxed);
    // With limit 100, used 60, bytes 30 and kept 25, 10 may stay pooled, so 15 must go.
    if (kept > limit - used - bytes) {
      if (FreePooledBlocks(kept - (limit - used - bytes)) == 0) return false;
      used = inUse.load(std::memory_order_relaxed);
      continue;
    }
    if (inUse.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) break;
  }
  RaisePeak(used + bytes);
  bytes_ += bytes;
  return true;
}

void FormMemoryLease::Take(std::size_t bytes) {
  if (bytes == 0) return;
  RaisePeak(inUse.fetch_add(bytes, std::memory_order_relaxed) + bytes);
  bytes_ += bytes;
}

void FormMemoryLease::Release(std::size_t bytes) {
  // Clamping keeps both counts from wrapping below zero.
  bytes = std::min(bytes, bytes_);
  if (bytes == 0) return;
  bytes_ -= bytes;
  inUse.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace form
