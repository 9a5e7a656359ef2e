#pragma once
// AWS Signature Version 4 (header authorization) as pure stages, so each one can be
// checked against published vectors: canonical request, string to sign, signing key,
// signature, plus the chained chunk signatures of the streaming payload form. The
// clock is an argument; nothing here reads the time or performs I/O.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storage::sigv4 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kStreamingPayload = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
/// Hex SHA-256 of the empty string.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Digest = std::array<unsigned char, 32>;

std::string HexEncode(std::span<const unsigned char> bytes);
Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
Digest HmacSha256(std::span<const unsigned char> key, std::string_view data);

/// Percent-encodes every byte except letters, digits and "-_.~" (and "/" when
/// `keepSlash`), as "%XX" with upper-case hex digits.
std::string UriEncode(std::string_view text, bool keepSlash);

/// "20150830T123600Z" and "20150830" for a point in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

/// What the canonical request is made of. `path` is the request path exactly as sent
/// (already encoded); `query` holds raw names and values, encoded and sorted here;
/// header names may have any letter case, values are trimmed and their inner runs of
/// spaces folded here, and repeated names are joined with ",". All headers given are
/// signed.
struct CanonicalInput {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;
};

struct Canonical {
  std::string request;
  std::string signedHeaders;  // "host;x-amz-date"
};

/// The canonical query string alone ("a=1&b=2"), as it is also sent on the wire.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
Canonical CanonicalRequest(const CanonicalInput& in);

/// "20150830/us-east-1/service/aws4_request"
std::string Scope(std::string_view date, std::string_view region, std::string_view service);
std::string StringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonicalRequest);
Digest SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                  std::string_view service);
std::string Signature(const Digest& signingKey, std::string_view stringToSign);
std::string AuthorizationHeader(std::string_view accessKey, std::string_view scope,
                                std::string_view signedHeaders, std::string_view signature);

/// The chain of chunk signatures of one streaming upload, seeded with the request's
/// own signature. Each call signs the next chunk (the last one is empty).
class ChunkSigner {
 public:
  ChunkSigner(Digest signingKey, std::string amzDate, std::string scope, std::string seedSignature);
  std::string Next(std::span<const char> chunk);

 private:
  Digest key_;
  std::string amzDate_;
  std::string scope_;
  std::string previous_;
};

/// Encoded length of a streaming body carrying `decodedLength` bytes in chunks of
/// `chunkSize` (each "<hex>;chunk-signature=<64>\r\n<data>\r\n", then the empty chunk).
std::uint64_t StreamingContentLength(std::uint64_t decodedLength, std::uint64_t chunkSize);

}  // namespace storage::sigv4
