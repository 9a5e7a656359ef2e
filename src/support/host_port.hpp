#pragma once
// Listen addresses as the settings write them: host, a colon and a port.

#include "core/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

struct HostPort {
  /// Without brackets; empty for "every address" (":1489").
  std::string host;
  std::uint16_t port = 0;
  /// The host was written in brackets, as an IPv6 address ("[::1]:1489").
  bool ipv6 = false;
};

/// Splits "0.0.0.0:1489", ":1489", "localhost:1489", "[::1]:1489" or "[::]:1489". The port
/// is decimal digits up to 65535 (0 asks the system for a free one), so that a number too
/// large fails here instead of wrapping; a bracketed host must be an IPv6 address, and an
/// unbracketed one holds no colon. Host names are not resolved.
core::Result<HostPort> ParseHostPort(std::string_view text);

}  // namespace support
