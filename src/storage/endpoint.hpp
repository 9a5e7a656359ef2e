#pragma once
// The store's address as configured (S3_ENDPOINT): a host or host:port without a
// scheme, optionally followed by a single "/".

#include "core/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace storage {

struct Endpoint {
  std::string host;  // a domain name or an IP address (IPv6 without brackets)
  std::uint16_t port = 0;
  bool tls = false;

  /// The Host header: the default port of the scheme (80, 443) left out.
  std::string HostHeader() const;
  /// "host:port" (IPv6 in brackets), for pool keys, CONNECT and messages.
  std::string Authority() const;
};

/// Parses and checks the endpoint; fails for a scheme, a path other than "/", userinfo,
/// a query, a bad port, or a host that is neither an IP address nor a domain name.
core::Result<Endpoint> ParseEndpoint(std::string_view text, bool tls);

/// True for a syntactically valid domain name (labels of letters, digits, "-" and "_",
/// 1 to 63 bytes each, not starting or ending with "-"; at most 253 bytes in all).
bool IsDomainName(std::string_view host);
bool IsIpAddress(std::string_view host);

}  // namespace storage
