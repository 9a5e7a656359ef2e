/*
 * Cuts the text at its last colon, checks the form of the host, then reads the port; the first
 * broken rule returns an error, so no partly filled result gets out.
 */
#include "support/host_port.hpp"

#include <arpa/inet.h>

#include <array>

namespace support {

core::Result<HostPort> ParseHostPort(std::string_view text) {
  // The last colon, since a bracketed host has its own. "[::1]" without a port splits into "[:"
  // and "1]" and fails the colon check below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return core::Error("missing port in address");
  HostPort out;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1)
      return core::Error("address " + std::string(host) + ": not an IPv6 address");
    out.ipv6 = true;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return core::Error("too many colons in address (an IPv6 address goes in brackets)");
  }
  if (port.empty()) return core::Error("missing port in address");
  std::uint32_t value = 0;
  for (const char c : port) {
    // Checking before multiplying keeps value at or below 655359, so no run of digits can wrap it.
    if (c < '0' || c > '9' || value > 65535)
      return core::Error("port " + std::string(port) + " is not a number from 0 to 65535");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // The loop never checks the last digit's result: 65536 gets through it and stops here.
  if (value > 65535)
    return core::Error("port " + std::string(port) + " is not a number from 0 to 65535");
  out.host = std::string(host);
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace support
