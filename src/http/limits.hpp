#pragma once
// The HTTP server's bounds, each written once. The form's own bounds are in
// form/limits.hpp.

#include <cstddef>
#include <cstdint>

namespace http {

/// A request body, as it arrives (before any decoding): past it, 413.
inline constexpr std::uint64_t kBodyLimit = 73400320;
/// A connection's reads of heads (and of the bytes before a form's block grows): the
/// buffer an idle connection keeps. Bodies read in larger pieces, into a buffer that goes
/// back to this size once the connection is idle.
inline constexpr std::size_t kHeadReadChunk = 4096;
/// Connections served at once by default; one more is answered 503 and closed.
inline constexpr std::size_t kMaxConnections = 262144;

}  // namespace http
