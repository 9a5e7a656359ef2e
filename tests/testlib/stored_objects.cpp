/*
 * Reads stored objects and key listings over plain HTTP, one closing connection per call.
 * GetObject and ListKeys encode their target and hand it to Get; without a response they return a
 * default object or an empty list.
 */
#include "testlib/stored_objects.hpp"

#include "testlib/http_client.hpp"

#include <cctype>
#include <chrono>

namespace testlib {
namespace {

std::optional<HttpResponse> Get(const std::string& endpoint, const std::string& target) {
  const auto port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  return Exchange(port, BuildRequest("GET", target, {{"Connection", "close"}}),
                  std::chrono::seconds(60));
}

std::string QueryEncode(const std::string& v) {
  std::string fixed;
  // The path encoder keeps '/', so it is replaced here: "a/b c" becomes "a%2Fb%20c".
  for (char c : PercentEncodePath(v)) fixed += c == '/' ? std::string("%2F") : std::string(1, c);
  return fixed;
}

}  // namespace

std::string PercentEncodePath(const std::string& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes above 127 are valid for isalnum and index kHex within 0 to 15.
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

StoredObject GetObject(const std::string& endpoint, std::string_view bucket,
                       const std::string& key) {
  const auto r = Get(endpoint, "/" + std::string(bucket) + "/" + PercentEncodePath(key));
  if (!r) return {};
  return {r->status, r->body, r->Header("Content-Type").value_or("")};
}

std::vector<std::string> ListKeys(const std::string& endpoint, std::string_view bucket,
                                  const std::string& prefix) {
  const auto r = Get(endpoint, "/" + std::string(bucket) + "?prefix=" + QueryEncode(prefix));
  std::vector<std::string> keys;
  if (!r) return keys;
  std::size_t pos = 0;
  while ((pos = r->body.find("<Key>", pos)) != std::string::npos) {
    const std::size_t end = r->body.find("</Key>", pos);
    // 5 is the length of "<Key>": in "<Key>a/b</Key>" end is 8, and three characters are taken
    // from 5.
    keys.push_back(r->body.substr(pos + 5, end - pos - 5));
    pos = end;
  }
  return keys;
}

}  // namespace testlib
