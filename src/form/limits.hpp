#pragma once
// The form module's bounds, each written once: what one request's form may hold, and
// what the whole process may keep in memory for forms.

#include <cstddef>

namespace form {

/// The process-wide budget for request-body memory, until SetFormMemoryBudget (256 MiB).
inline constexpr std::size_t kDefaultFormMemory = 268435456;

/// One form: file content held in memory, value parts in all, a gzip body after
/// decompression.
inline constexpr std::size_t kFormMemoryLimit = 16777216;
inline constexpr std::size_t kMaxValueBytes = 16777216;
inline constexpr std::size_t kMaxDecodedBody = 73400320;

/// One form's parts: how many, and one part's header block and header lines.
inline constexpr std::size_t kMaxParts = 1000;
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxPartHeaderFields = 100;

/// The block pool: bytes it keeps for reuse in all, and the smallest block it keeps. Enough
/// for 32 uploads of 1 MiB or more at once to find their blocks mapped: with less, half of
/// them faulted fresh pages in and unmapped them again, a quarter of the service's CPU.
/// What the pool keeps counts against the form memory budget and goes when the process
/// is quiet, so neither the peak nor idle memory grows with it.
inline constexpr std::size_t kMaxPooledBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMinPooledBlock = 256 * 1024;

}  // namespace form
