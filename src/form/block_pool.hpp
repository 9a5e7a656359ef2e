#pragma once
// Memory blocks for form bodies, handed back to a small process-wide pool when their
// last user lets go. A fresh block of a few MiB costs a page fault per 4 KiB on first
// touch, which on a single upload weighs as much as reading the body off the socket;
// a recycled block is already mapped. The pool keeps at most kMaxPooledBytes in all,
// so an idle service holds little; larger blocks are simply freed, and small ones come
// from the allocator's heap, which reuses its pages anyway.

#include "form/limits.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace form {

/// A block of exactly `size` bytes (their content unspecified: earlier bodies' bytes
/// may remain), returned to the pool when the last shared owner drops it.
std::shared_ptr<std::string> TakeBlock(std::size_t size);

/// Bytes the pool holds right now, for tests.
std::size_t PooledBytes();

}  // namespace form
