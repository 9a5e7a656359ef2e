/*
 * Turns two comma-separated settings into lists of strings and gives up on the whole text at the
 * first bad entry. Both parsers walk alike: cut at the next comma, trim blanks, check the entry,
 * append it, drop the consumed part and go round again. Origins are judged by OriginFault, which
 * answers with the reason as text and uses an empty string to mean acceptance; header names are
 * checked character by character. Entries are stored as written apart from the trimmed blanks, so
 * nothing is lower-cased or deduplicated here.
 */
#include "config/allowed_origins.hpp"

#include <cstdint>

namespace config {
namespace {

bool IsLowerAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsUpperAlpha(char c) {
  return c >= 'A' && c <= 'Z';
}

// The characters of an HTTP token, which a field name is.
bool IsTokenChar(char c) {
  return IsLowerAlpha(c) || IsUpperAlpha(c) || IsDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The result is a view into the caller's text, valid as long as that text is. A line break is not
// trimmed, so one left in an entry fails the character checks.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Why `origin` is not an origin as browsers serialize it (scheme "://" host [":" port],
// lower case, no default port), or empty when it is one.
std::string OriginFault(std::string_view origin) {
  if (origin == "null") return "the opaque origin \"null\" is sent by any sandboxed page";
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return "expected scheme://host[:port]";
  const auto scheme = origin.substr(0, sep);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    if (IsUpperAlpha(c)) return "browsers send the scheme in lower case";
    // The index test makes a scheme start with a letter: "h2" passes, "2h" does not.
    const bool ok = IsLowerAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "the scheme holds a character a scheme cannot hold";
  }
  std::string_view rest = origin.substr(sep + 3);
  if (rest.find_first_of("/?#@\\") != std::string_view::npos)
    return "an origin has no path, query, fragment or user name";
  std::string_view host = rest;
  std::string_view port;
  // Brackets come first because an IPv6 address holds colons itself: "[::1]:8080" must give host
  // "[::1]" and port "8080", not a cut at the first colon.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return "an IPv6 address lacks its closing \"]\"";
    host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "expected \":\" and a port after the IPv6 address";
      port = after.substr(1);
      if (port.empty()) return "the port is empty";
    }
    // The host has at least its two brackets here, so the length cannot wrap below zero.
    // Characters are checked, not the address's structure.
    for (const char c : host.substr(1, host.size() - 2)) {
      if (IsUpperAlpha(c)) return "browsers send host names in lower case";
      if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.'))
        return "the IPv6 address holds a character it cannot hold";
    }
    if (host.size() == 2) return "the host is empty";
  } else {
    // The first colon cuts, so a second one lands in the port: "a:1:2" gives port "1:2", which the
    // digit check refuses.
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return "the port is empty";
    }
    if (host.empty()) return "the host is empty";
    for (const char c : host) {
      if (IsUpperAlpha(c)) return "browsers send host names in lower case";
      if (!(IsLowerAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'))
        return "the host holds a character a host name cannot hold";
    }
  }
  if (!port.empty()) {
    // Five digits keep the sum below at 99999 or less, far inside 32 bits. A lone "0" passes here
    // and is caught by the range check.
    if (port.size() > 5 || (port.size() > 1 && port.front() == '0'))
      return "the port is not a number from 1 to 65535";
    std::uint32_t value = 0;
    for (const char c : port) {
      if (!IsDigit(c)) return "the port is not a number from 1 to 65535";
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return "the port is not a number from 1 to 65535";
    if ((scheme == "http" && value == 80) || (scheme == "https" && value == 443))
      return "browsers leave out the default port";
  }
  return {};
}

}  // namespace

core::Result<std::vector<std::string>> ParseAllowedOrigins(std::string_view text) {
  std::vector<std::string> origins;
  if (TrimBlanks(text).empty()) return origins;
  bool any = false;
  for (;;) {
    const auto comma = text.find(',');
    const auto entry = TrimBlanks(text.substr(0, comma));
    if (entry.empty()) return core::Error("an entry between commas is empty");
    if (entry == "*") {
      any = true;
    } else if (auto fault = OriginFault(entry); !fault.empty()) {
      return core::Error("\"" + std::string(entry) + "\" is not an origin: " + fault);
    }
    origins.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (any && origins.size() > 1) return core::Error("\"*\" allows every origin and stands alone");
  return origins;
}

core::Result<std::vector<std::string>> ParseHeaderNames(std::string_view text) {
  std::vector<std::string> names;
  if (TrimBlanks(text).empty()) return names;
  for (;;) {
    const auto comma = text.find(',');
    const auto entry = TrimBlanks(text.substr(0, comma));
    if (entry.empty()) return core::Error("an entry between commas is empty");
    // "*" would mean any field to a browser, but only without credentials and never
    // Authorization; naming the fields keeps what is allowed visible.
    if (entry == "*") return core::Error("\"*\" is no field name: name the fields");
    for (const char c : entry)
      if (!IsTokenChar(c))
        return core::Error("\"" + std::string(entry) + "\" is not a header field name");
    names.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is empty, and the next round refuses it as an empty entry.
    text.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace config
