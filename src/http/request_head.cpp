/*
 * Judges a request head by its version and header fields, giving a short reason when it fails.
 * CheckRequestHead walks the fields once, only gathering counts, flags and transfer codings, and
 * rules on them afterwards, so the reason does not depend on field order. Host values go to
 * ValidHost, which splits off the port and hands the pieces to the character checks. No state is
 * kept between calls.
 */
#include "http/request_head.hpp"

#include "http/text.hpp"

#include <algorithm>
#include <cctype>

namespace http {
namespace {

bool IsHexDigit(char c) {
  // The cast matters: a byte above 0x7F may be a negative char, which the ctype functions must not
  // be given.
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool IsUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// An empty port passes, since all_of holds for an empty range: "localhost:" is accepted.
bool ValidPort(std::string_view port) {
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// reg-name (which covers IPv4 addresses): unreserved, sub-delims and %XX escapes.
bool ValidRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // The length test comes first so that a cut-off escape is never read past the end: "%4" has
      // i + 2 == size and fails.
      if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2]))
        return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
      return false;
    }
  }
  return true;
}

core::Error BadRequest(std::string text) {
  return core::Error(std::move(text));
}

}  // namespace

bool ValidHost(std::string_view host) {
  // Brackets are handled before the search for a port, because the literal itself holds colons.
  // "[::1]:80" leaves ":80" as the rest; "[]" and "[::1]80" fail.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const auto literal = host.substr(1, close - 1);
    const bool literalOk = std::all_of(literal.begin(), literal.end(), [](char c) {
      return IsUnreserved(c) || IsSubDelim(c) || c == ':';
    });
    const auto rest = host.substr(close + 1);
    return literalOk && (rest.empty() || (rest.front() == ':' && ValidPort(rest.substr(1))));
  }
  // Splitting at the first colon refuses an unbracketed "::1": its port would be ":1", which is
  // not all digits.
  const auto colon = host.find(':');
  if (colon == std::string_view::npos) return ValidRegName(host);
  return ValidRegName(host.substr(0, colon)) && ValidPort(host.substr(colon + 1));
}

core::Status CheckRequestHead(unsigned version,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
  int hosts = 0;
  bool hostOk = true;
  bool hasLength = false;
  std::vector<std::string_view> codings;
  bool hasCodingField = false;
  for (const auto& [name, value] : fields) {
    if (EqualsIgnoreCase(name, "Host")) {
      ++hosts;
      hostOk = hostOk && ValidHost(TrimSpaces(value));
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      hasLength = true;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      hasCodingField = true;
      std::string_view list = value;
      while (!list.empty()) {
        const auto comma = list.find(',');
        const auto item = TrimSpaces(list.substr(0, comma));
        // Empty list items are skipped, so ", chunked" counts as one coding.
        if (!item.empty()) codings.push_back(item);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
  }
  if (hosts > 1) return BadRequest("more than one Host header field");
  if (hosts == 0 && version >= 11) return BadRequest("missing Host header field");
  if (!hostOk) return BadRequest("invalid Host header field");
  if (hasCodingField) {
    // Only chunked is applied here, and only alone: with any other coding, or chunked
    // not last, the end of the body cannot be known.
    if (version < 11) return BadRequest("Transfer-Encoding in an HTTP/1.0 request");
    // The size test also covers a field that named no coding, and keeps front() off an empty
    // vector.
    if (codings.size() != 1 || !EqualsIgnoreCase(codings.front(), "chunked"))
      return BadRequest("unsupported Transfer-Encoding");
    if (hasLength) return BadRequest("both Transfer-Encoding and Content-Length");
  }
  return core::Ok();
}

}  // namespace http
