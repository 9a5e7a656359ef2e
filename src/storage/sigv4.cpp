/*
 * Builds the pieces of an AWS Signature Version 4. Data runs from CanonicalRequest through
 * StringToSign to Signature, which uses the key from SigningKey, and AuthorizationHeader puts the
 * result into its header form. For a body sent in signed chunks, ChunkSigner carries on from the
 * request's signature, and StreamingContentLength tells beforehand how long the framed body will
 * be. Date, region and service must be the same in the scope and in the signing key, or the
 * signature will not match.
 */
#include "storage/sigv4.hpp"

#include "support/ascii.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace storage::sigv4 {

// Signatures and hashes use lower-case digits, whereas UriEncode needs upper-case ones; both
// spellings enter signed text, so the tables cannot be shared.
std::string HexEncode(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

Digest Sha256(std::string_view data) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

Digest HmacSha256(std::span<const unsigned char> key, std::string_view data) {
  Digest d;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len);
  return d;
}

// Encodes byte by byte, so a space becomes "%20" and a two-byte UTF-8 character two escapes. With
// keepSlash the separators of a path survive; query names and values are encoded without it.
std::string UriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, because a negative char from a non-ASCII byte would give a wrong index into
    // kDigits.
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || u == '-' || u == '_' || u == '.' ||
                            u == '~' || (keepSlash && u == '/');
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 0xf]);
    }
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

namespace {

// Trims the value and folds every run of spaces into one, as the canonical form asks.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // White space is only remembered here and written before the next visible character, so it
      // vanishes at both ends: "  a   b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(UriEncode(k, false), UriEncode(v, false));
  // Sorting has to follow encoding, as escapes change the order: "0" sorts before ":", but "%3A"
  // sorts before "0".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += k;
    // The equals sign stays even for an empty value, so "uploads" is signed as "uploads=".
    out.push_back('=');
    out += v;
  }
  return out;
}

Canonical CanonicalRequest(const CanonicalInput& in) {
  // The map sorts the lower-case names, and the header lines and the signedHeaders list are both
  // built from it, so they agree. Values of a repeated name are joined with commas in the order
  // given.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : in.headers) {
    auto& slot = headers[support::AsciiLower(name)];
    if (!slot.empty()) slot.push_back(',');
    slot += CanonicalHeaderValue(value);
  }
  Canonical c;
  std::string& r = c.request;
  r = in.method;
  r += '\n';
  // The path goes in unchanged; no encoding happens here.
  r += in.path.empty() ? "/" : in.path;
  r += '\n';
  r += CanonicalQuery(in.query);
  r += '\n';
  for (const auto& [name, value] : headers) {
    r += name;
    r += ':';
    r += value;
    r += '\n';
    if (!c.signedHeaders.empty()) c.signedHeaders += ';';
    c.signedHeaders += name;
  }
  // The last header line already ended in a line break, so this one makes the blank line that the
  // format puts before the signed names.
  r += '\n';
  r += c.signedHeaders;
  r += '\n';
  r += in.payloadHash;
  return c;
}

std::string Scope(std::string_view date, std::string_view region, std::string_view service) {
  std::string s(date);
  s += '/';
  s += region;
  s += '/';
  s += service;
  s += "/aws4_request";
  return s;
}

std::string StringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonicalRequest) {
  std::string s(kAlgorithm);
  s += '\n';
  s += amzDate;
  s += '\n';
  s += scope;
  s += '\n';
  s += Sha256Hex(canonicalRequest);
  return s;
}

// Each HMAC result is the key of the next, so the final key holds for one date, region and service
// and has to be derived anew when any of them changes.
Digest SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                  std::string_view service) {
  const std::string seed = "AWS4" + std::string(secret);
  const auto* seedBytes = reinterpret_cast<const unsigned char*>(seed.data());
  Digest k = HmacSha256(std::span(seedBytes, seed.size()), date);
  k = HmacSha256(k, region);
  k = HmacSha256(k, service);
  return HmacSha256(k, "aws4_request");
}

std::string Signature(const Digest& signingKey, std::string_view stringToSign) {
  return HexEncode(HmacSha256(signingKey, stringToSign));
}

std::string AuthorizationHeader(std::string_view accessKey, std::string_view scope,
                                std::string_view signedHeaders, std::string_view signature) {
  std::string s(kAlgorithm);
  s += " Credential=";
  s += accessKey;
  s += '/';
  s += scope;
  s += ", SignedHeaders=";
  s += signedHeaders;
  s += ", Signature=";
  s += signature;
  return s;
}

ChunkSigner::ChunkSigner(Digest signingKey, std::string amzDate, std::string scope,
                         std::string seedSignature)
    : key_(signingKey),
      amzDate_(std::move(amzDate)),
      scope_(std::move(scope)),
      previous_(std::move(seedSignature)) {}

// Each signature covers the one before, so call this once per chunk, in sending order. A repeated
// call for the same chunk gives another signature; resending a body from its start takes a new
// signer with the seed signature.
std::string ChunkSigner::Next(std::span<const char> chunk) {
  std::string s = "AWS4-HMAC-SHA256-PAYLOAD\n";
  s += amzDate_;
  s += '\n';
  s += scope_;
  s += '\n';
  s += previous_;
  s += '\n';
  s += kEmptyPayloadHash;
  s += '\n';
  s += Sha256Hex(std::string_view(chunk.data(), chunk.size()));
  previous_ = Signature(key_, s);
  return previous_;
}

namespace {
// Zero still takes one digit; 65536 is 10000 in hex and takes 5.
std::uint64_t HexDigits(std::uint64_t n) {
  std::uint64_t d = 1;
  while (n >= 16) {
    n /= 16;
    ++d;
  }
  return d;
}
// "<hex>;chunk-signature=" + 64 + "\r\n" + data + "\r\n"
std::uint64_t FramedChunk(std::uint64_t size) {
  return HexDigits(size) + 17 + 64 + 2 + size + 2;
}
}  // namespace

// The chunk size must not be zero and must be the one used for sending. For 70000 bytes in chunks
// of 65536: one full chunk takes 5 + 85 + 65536 = 65626, the remaining 4464 bytes take 4 + 85 +
// 4464 = 4553, and the empty closing chunk takes 86, together 70265. An empty body is the closing
// chunk alone.
std::uint64_t StreamingContentLength(std::uint64_t decodedLength, std::uint64_t chunkSize) {
  const std::uint64_t full = decodedLength / chunkSize;
  const std::uint64_t rest = decodedLength % chunkSize;
  std::uint64_t n = full * FramedChunk(chunkSize);
  if (rest > 0) n += FramedChunk(rest);
  return n + FramedChunk(0);
}

}  // namespace storage::sigv4
