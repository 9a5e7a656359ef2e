#pragma once
// Memory blocks for form bodies. A block counts against the form memory budget for as long
// as it exists, whether a request holds it or the pool keeps it for the next one, so the
// budget (and its gauge) is all the memory forms hold.
//
// Blocks of kMinPooledBlock and more are pages of their own (mmap), for three reasons:
// growing one moves its pages (mremap) instead of copying them, so a growing body is never
// held twice; freeing one hands its pages straight back to the system, leaving no hole in
// the allocator's heaps; and the pool can keep a few of them mapped, because a fresh block
// costs a page fault per 4 KiB on first touch, which on a single upload weighs as much as
// reading the body off the socket. The pool keeps at most kMaxPooledBytes in all and gives
// them up whenever a request would otherwise find the budget spent, so what it keeps never
// sends a body to its temporary file. Smaller blocks come from the allocator's heap.

#include "form/form_memory.hpp"
#include "form/limits.hpp"

#include <cstddef>
#include <memory>

namespace form {

/// `Size()` writable bytes; their content is unspecified (a recycled block keeps an
/// earlier body's bytes). Not shared between threads while it grows.
class Block {
 public:
  /// A block of `size` bytes drawn from the budget, or none when the budget has no room for
  /// it (or the system no memory).
  static std::unique_ptr<Block> Take(std::size_t size);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  char* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  /// Makes the block `size` bytes, keeping the bytes it holds, with the budget's room for
  /// the difference; false leaves it as it was. The bytes may move: Data() changes. A
  /// block under kMinPooledBlock comes from the heap at its largest and does not grow.
  bool Grow(std::size_t size);

 private:
  Block(char* data, std::size_t size, std::size_t mapped)
      : data_(data), size_(size), mapped_(mapped) {}

  char* data_;
  std::size_t size_;
  std::size_t mapped_;  // the mapping's length, or 0 for a block from the heap
  FormMemoryLease lease_;
};

/// Frees pooled blocks until at least `bytes` were freed or none is left; returns how much
/// was freed. Their budget is free again once it returns.
std::size_t FreePooledBlocks(std::size_t bytes);

/// Bytes the pool holds right now.
std::size_t PooledBytes();

}  // namespace form
