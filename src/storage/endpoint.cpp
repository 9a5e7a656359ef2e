/*
 * Checks the configured store address and turns it into a host, a port and a TLS flag, then writes
 * those back as a Host header value or as host:port. Parsing strips one trailing slash, splits off
 * the port by bracket or by colon, and then tests the host, so a stored IPv6 host carries no
 * brackets. A failure text quotes the input with its userinfo masked.
 */
#include "storage/endpoint.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace storage {

namespace {
// In a parsed endpoint a colon in the host means an IPv6 address, whose own colons would run into
// the one before the port.
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}
}  // namespace

std::string Endpoint::HostHeader() const {
  // With TLS, port 443 gives "store" and port 9000 gives "store:9000"; port 80 with TLS is not the
  // default and stays in.
  const std::uint16_t defaultPort = tls ? 443 : 80;
  if (port == defaultPort) return Bracketed(host);
  return Authority();
}

std::string Endpoint::Authority() const {
  return Bracketed(host) + ":" + std::to_string(port);
}

bool IsIpAddress(std::string_view host) {
  // inet_pton reads up to a null byte, which a string_view does not promise, hence the copy; buf
  // fits the 16 bytes of an IPv6 address.
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool IsDomainName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
  std::size_t start = 0;
  bool allDigits = true;
  // The bound is <= so that the end of the text closes the last label: for "a.b" start goes 0, 2,
  // 4 and stops. An empty label, as in "a..b", fails.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
      if (c < '0' || c > '9') allDigits = false;
    }
    start = dot + 1;
  }
  // "1.2.3" or "999.1.1.1" look like addresses, not names.
  return !allDigits;
}

namespace {
// The endpoint as failure texts show it: userinfo, which may hold a password, masked.
std::string Shown(std::string_view text) {
  // The last "@" counts, so a password that itself holds one is masked whole: "u:p@q@host" becomes
  // "***@host".
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const std::size_t scheme = text.find("://");
  const std::size_t userinfo = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
  return std::string(text.substr(0, userinfo)) + "***" + std::string(text.substr(at));
}
}  // namespace

core::Result<Endpoint> ParseEndpoint(std::string_view text, bool tls) {
  const std::string shown = Shown(text);
  auto fail = [&](std::string_view why) {
    return core::Error("invalid S3 endpoint \"" + shown + "\": " + std::string(why));
  };
  if (text.empty()) return fail("it is empty");
  if (text.find("://") != std::string_view::npos) return fail("it must not have a scheme");
  if (text.back() == '/') text.remove_suffix(1);
  if (text.find('/') != std::string_view::npos) return fail("it must not have a path");
  if (text.find_first_of("?#@ \t") != std::string_view::npos) {
    return fail("it must be a host or host:port");
  }
  Endpoint ep;
  ep.tls = tls;
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("unclosed \"[\"");
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("unexpected text after the address");
      port = rest.substr(1);
      if (port.empty()) return fail("empty port");
    }
    if (host.find(':') == std::string_view::npos || !IsIpAddress(host)) {
      return fail("not an IPv6 address in brackets");
    }
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      // Without brackets "::1:9000" could be read with or without a port, so a second colon is
      // refused.
      if (text.find(':') != colon) return fail("an IPv6 address needs brackets");
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return fail("empty port");
    }
    if (!IsIpAddress(host) && !IsDomainName(host)) {
      return fail("the host is neither an IP address nor a domain name");
    }
  }
  ep.host = std::string(host);
  if (port.empty()) {
    ep.port = tls ? 443 : 80;
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" is caught by end and
    // "70000" by the range; a number too big for unsigned sets ec.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail("the port must be a number from 1 to 65535");
    }
    ep.port = static_cast<std::uint16_t>(value);
  }
  return ep;
}

}  // namespace storage
