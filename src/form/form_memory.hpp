#pragma once
// The process-wide budget for request-body memory: file content kept in memory, and the
// blocks chunked or gzip-encoded bodies are decoded into. Every request draws on it in
// blocks of its memory step; a request that finds the budget spent writes its file parts
// to its temporary file instead. Blocks the pool keeps for reuse count too, but they are
// given up before a request is refused, so a request finds the budget spent only by other
// requests. Accounting is two lock-free counters shared by all event loops, so no request
// waits on another to take or give back memory.

#include "form/limits.hpp"

#include <cstddef>
#include <cstdint>

namespace form {

/// A snapshot of the budget; `inUse` and `peak` count the bytes requests reserved,
/// `pooled` those of blocks kept for reuse, `spilled` the bytes written to temporary files
/// since the process started. The memory forms hold is inUse + pooled.
struct FormMemoryStats {
  std::size_t budget = 0;
  std::size_t inUse = 0;
  std::size_t pooled = 0;
  std::size_t peak = 0;
  std::uint64_t spilled = 0;
};

/// Sets the budget. 0 keeps no file content in memory at all: every file part goes to
/// its temporary file. Pooled blocks past it are freed at once; lowering it below what
/// requests hold takes effect as their memory returns.
void SetFormMemoryBudget(std::size_t bytes);
FormMemoryStats FormMemoryUse();
/// For tests: starts the peak afresh from what is in use now, for a new measuring window.
void ResetFormMemoryPeak();
/// Counts `bytes` written to a temporary file.
void CountSpilled(std::size_t bytes);
/// For the block pool: `delta` bytes more (or fewer) kept for reuse.
void CountPooled(std::ptrdiff_t delta);

/// Memory one request (or the blocks it left behind) holds of the budget; gives it all
/// back when destroyed. Not shared between threads.
class FormMemoryLease {
 public:
  FormMemoryLease() = default;
  FormMemoryLease(const FormMemoryLease&) = delete;
  FormMemoryLease& operator=(const FormMemoryLease&) = delete;
  ~FormMemoryLease() { Release(bytes_); }

  /// Takes `bytes` more if the budget has room for them, freeing pooled blocks to make
  /// room; false leaves the lease as it was.
  bool Reserve(std::size_t bytes);
  /// Takes `bytes` more whether or not the budget has room: memory the request cannot go
  /// on without, counted so that the gauge shows it.
  void Take(std::size_t bytes);
  /// Gives back `bytes` (at most what is held).
  void Release(std::size_t bytes);
  std::size_t Bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace form
