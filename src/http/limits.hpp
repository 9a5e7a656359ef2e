#pragma once
// The HTTP server's bounds, each written once. The form's own bounds are in
// form/limits.hpp.

#include <cstddef>
#include <cstdint>

namespace http {

/// A request body, as it arrives (before any decoding): past it, 413.
inline constexpr std::uint64_t kBodyLimit = 73400320;
/// Connections served at once by default; one more is answered 503 and closed.
inline constexpr std::size_t kMaxConnections = 262144;

}  // namespace http
