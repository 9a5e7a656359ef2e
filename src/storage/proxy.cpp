/*
 * Turns the proxy environment variables into ProxySettings and picks from them the proxy for a
 * given target. ProxySettingsFromEnvironment reads the variables and hands the two proxy URLs to
 * ParseProxyUrl, which splits off the login and leaves host and port to ParseEndpoint. For then
 * chooses by whether the target uses TLS, and a matching noProxy entry turns that choice into a
 * direct connection. No connection is opened here; the result is plain data.
 */
#include "storage/proxy.hpp"

#include "support/ascii.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace storage {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' that is not followed by two hex digits is kept as it stands: "a%40b" gives "a@b", while
// "50%" stays "50%".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string Base64(std::string_view s) {
  // EVP_EncodeBlock writes a closing NUL after the text but leaves it out of its return value,
  // hence the extra byte: 5 bytes encode to 4 * ((5 + 2) / 3) = 8 characters and need room for 9.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Splits "host[:port]" of a NO_PROXY entry or target; IPv6 may come in brackets.
std::pair<std::string, std::string> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = s.substr(close + 1);
      return {std::string(s.substr(1, close - 1)),
              rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : ""};
    }
  }
  // Only a single colon separates a port. "::1" has several, so it is taken as an IPv6 address
  // without a port and returned whole.
  const std::size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  }
  return {std::string(s), ""};
}

bool NoProxyMatches(std::string_view entry, const Endpoint& target) {
  if (entry == "*") return true;
  auto [host, port] = SplitHostPort(entry);
  host = support::AsciiLower(host);
  // An entry with a port applies to that port alone; one without a port covers all of them.
  if (!port.empty() && port != std::to_string(target.port)) return false;
  const std::string want = support::AsciiLower(target.host);
  if (!host.empty() && host.front() == '.') host.erase(0, 1);
  if (host.empty()) return false;
  if (want == host) return true;
  // The dot in front of the suffix is required: "example.com" covers "a.example.com" but not
  // "badexample.com".
  return want.size() > host.size() && want.ends_with(host) &&
         want[want.size() - host.size() - 1] == '.';
}

}  // namespace

std::string ProxyServer::Authority() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// The pointer refers into this object, so it holds only as long as the settings live and stay
// unchanged.
const ProxyServer* ProxySettings::For(const Endpoint& target) const {
  const std::optional<ProxyServer>& proxy = target.tls ? https : http;
  if (!proxy) return nullptr;
  for (const std::string& entry : noProxy) {
    if (NoProxyMatches(entry, target)) return nullptr;
  }
  return &*proxy;
}

core::Result<ProxyServer> ParseProxyUrl(std::string_view url) {
  std::string_view rest = url;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    const std::string name = support::AsciiLower(rest.substr(0, scheme));
    if (name != "http") {
      // Only a plain scheme name is shown: the rest may carry a password.
      const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      });
      return core::Error("proxy scheme \"" + (plain ? name : std::string("?")) +
                         "\": only http:// proxies are supported");
    }
    rest.remove_prefix(scheme + 3);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  ProxyServer proxy;
  // The last '@' ends the login, so a password with a raw '@' stays whole: "u:p@x@host:3128"
  // splits into "u:p@x" and "host:3128".
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    proxy.authorization = core::Secret("Basic " + Base64(PercentDecode(rest.substr(0, at))));
    rest.remove_prefix(at + 1);
  }
  // Shown without its userinfo from here on, so a password never reaches a message.
  const std::string where(rest);
  auto parsed = ParseEndpoint(rest, false);
  if (!parsed) return core::Error("proxy \"" + where + "\": not a host or host:port");
  proxy.host = parsed->host;
  proxy.port = parsed->port;
  return proxy;
}

core::Result<ProxySettings> ProxySettingsFromEnvironment(const GetEnv& getenv) {
  GetEnv get = getenv ? getenv : [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  auto read = [&](const char* lower, const char* upper) -> std::optional<std::string> {
    for (const char* name : {lower, upper}) {
      auto v = get(name);
      // A variable set to the empty string counts as unset, so the upper-case spelling is still
      // tried after an empty lower-case one.
      if (v && !v->empty()) return v;
    }
    return std::nullopt;
  };
  ProxySettings settings;
  if (auto v = read("http_proxy", "HTTP_PROXY")) {
    auto p = ParseProxyUrl(*v);
    // The message names the upper-case variable whichever spelling supplied the value.
    if (!p) return p.error().Wrap("HTTP_PROXY");
    settings.http = std::move(*p);
  }
  if (auto v = read("https_proxy", "HTTPS_PROXY")) {
    auto p = ParseProxyUrl(*v);
    if (!p) return p.error().Wrap("HTTPS_PROXY");
    settings.https = std::move(*p);
  }
  if (auto v = read("no_proxy", "NO_PROXY")) {
    std::string_view list = *v;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      // Without a comma left, substr(0, npos) takes the rest of the list. Blanks are trimmed and
      // empty entries dropped, so "a, ,b" yields "a" and "b".
      std::string_view entry = list.substr(0, comma);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
        entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
        entry.remove_suffix(1);
      if (!entry.empty()) settings.noProxy.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return settings;
}

}  // namespace storage
