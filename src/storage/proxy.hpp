#pragma once
// Proxies from the standard environment variables: HTTP_PROXY for http stores,
// HTTPS_PROXY for https stores (absolute-form requests and CONNECT tunnels, both over
// plain TCP to the proxy), NO_PROXY for hosts reached directly. The lower-case
// spellings are read too and win when both are set.

#include "core/error.hpp"
#include "core/secret.hpp"
#include "storage/endpoint.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

struct ProxyServer {
  std::string host;
  std::uint16_t port = 0;
  /// "Basic ..." from the URL's userinfo; empty when the proxy needs no login.
  core::Secret authorization;

  std::string Authority() const;
};

struct ProxySettings {
  std::optional<ProxyServer> http;
  std::optional<ProxyServer> https;
  /// NO_PROXY entries: "*", host names (a leading "." optional, subdomains match),
  /// IP addresses, each optionally with ":port".
  std::vector<std::string> noProxy;

  /// The proxy to reach `target` through, or null for a direct connection.
  const ProxyServer* For(const Endpoint& target) const;
};

/// "http://[user:password@]host[:port][/]" or the same without the scheme; port 80
/// when missing. Proxies spoken to over TLS ("https://") are not supported.
core::Result<ProxyServer> ParseProxyUrl(std::string_view url);

using GetEnv = std::function<std::optional<std::string>(const char*)>;
/// Reads the variables through `getenv` (the process environment by default).
core::Result<ProxySettings> ProxySettingsFromEnvironment(const GetEnv& getenv = {});

}  // namespace storage
