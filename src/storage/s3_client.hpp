#pragma once
// The S3 client: one per process, safe for concurrent use, needs no closing. Its
// requests run on the caller's event loop (see core::Loops), connections included, and
// so do the uploads it fans out (the parts of a multipart upload, the objects of
// PutObjects), without strands or locks. A caller on none of the loops hops onto one of
// them for the call. It signs with AWS Signature Version 4 (static credentials; unsigned when
// either is empty), addresses buckets path-style, discovers and caches each bucket's region,
// retries what is worth retrying, and puts objects (multipart above 16 MiB).

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"
#include "core/secret.hpp"
#include "storage/endpoint.hpp"
#include "storage/object_headers.hpp"
#include "storage/proxy.hpp"
#include "storage/s3_response.hpp"
#include "support/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace metrics {
class Registry;
}

namespace storage {

inline constexpr std::int64_t kMultipartThreshold = 16 * 1024 * 1024;
inline constexpr std::int64_t kPartSize = 16 * 1024 * 1024;
inline constexpr int kPartsInFlight = 4;

/// How the payload of an object or a part is signed (requests without object data sign
/// their small payload's hash whatever this says).
enum class PayloadSigning {
  kAuto,       // kStreaming over http, kUnsigned over https
  kStreaming,  // STREAMING-AWS4-HMAC-SHA256-PAYLOAD: 64 KiB chunks, each signed
  kUnsigned,   // UNSIGNED-PAYLOAD: the bytes as they are, unchecked by the signature
  kSigned,     // the hex SHA-256 of the whole payload, hashed before it is sent
};

struct S3ClientOptions {
  Endpoint endpoint;
  std::string accessKey;
  core::Secret secretKey;
  ProxySettings proxy;
  std::string userAgent = "quiz-assets/1.0";
  PayloadSigning payloadSigning = PayloadSigning::kAuto;
  /// Every PUT (an object or a part) carries the base64 MD5 of its payload in
  /// Content-MD5, so the store refuses a body damaged on its way (BadDigest).
  bool contentMd5 = false;
  int maxAttempts = 10;
  /// Before the n-th repetition a request waits a random time of up to
  /// min(backoffCap, backoffBase * 2^(n-1)).
  std::chrono::milliseconds backoffBase{200};
  std::chrono::milliseconds backoffCap{1000};
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  /// The ceiling of one answer (see TransportOptions).
  std::chrono::steady_clock::duration responseTimeout = std::chrono::seconds(60);
  /// An attempt that sends and receives nothing for this long fails, and is repeated as
  /// any failed attempt is; zero: no such limit.
  std::chrono::steady_clock::duration stallTimeout = std::chrono::seconds(15);
  /// The time one object's write may take, all its requests and attempts together (the
  /// parts of a multipart upload too): past it no attempt starts, and the write fails
  /// with the last attempt's failure. An attempt under way then runs to its own limits,
  /// and the abort of a multipart upload still goes out. Zero: no such limit.
  std::chrono::steady_clock::duration objectTimeout = std::chrono::seconds(120);
  /// Where requests to the store are counted; nothing is counted when null.
  std::shared_ptr<metrics::Registry> metrics;
};

/// One request to the store, before signing.
struct S3Request {
  std::string method;
  std::string bucket;
  std::string key;  // empty for a request on the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the client's own
  /// Object data: `length` bytes of `stream` from `offset`.
  std::shared_ptr<const support::ReadStream> stream;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  /// A small payload signed as a whole (used when there is no stream).
  std::string bytes;
  std::size_t maxResponseBody = 1 << 20;
};

/// One object of PutObjects: `size` bytes of `stream` under `key`.
struct ObjectToPut {
  std::string key;
  std::shared_ptr<const support::ReadStream> stream;
  std::int64_t size = 0;
  ObjectHeaders headers;
};

class S3Client {
 public:
  virtual ~S3Client() = default;

  /// Stores exactly `size` bytes of `stream` under `key` with `headers` (by default the
  /// content type "application/octet-stream" alone), replacing what was there. Fails
  /// without a request for an invalid key; a failed multipart upload is aborted so no
  /// partial object stays.
  virtual boost::asio::awaitable<core::Status> PutObject(
      core::Context ctx, std::string bucket, std::string key,
      std::shared_ptr<const support::ReadStream> stream, std::int64_t size,
      ObjectHeaders headers = {}) = 0;

  /// Puts every object at once, each as PutObject does; one failing neither stops nor
  /// undoes the others. Returns the failures in the order their uploads ended, after
  /// every upload has ended.
  virtual boost::asio::awaitable<std::vector<core::Error>> PutObjects(
      core::Context ctx, std::string bucket, std::vector<ObjectToPut> objects) = 0;

  /// Sends one request (region, signature, retries as for every request) and returns
  /// its answer; any status other than 2xx is a failure with the store's message.
  virtual boost::asio::awaitable<core::Result<S3Response>> Send(core::Context ctx,
                                                                S3Request req) = 0;

  /// When the store last answered an attempt with success (2xx); none before the first.
  /// A refusal (a wrong signature, say), a busy answer, a failure to connect or a timeout
  /// does not count: readiness takes this for the store serving.
  virtual std::optional<std::chrono::steady_clock::time_point> LastAnswered() const {
    return std::nullopt;
  }
};

/// Builds the client from `options`; sends nothing. `loops` must name at least one loop,
/// and the loops must outlive the client.
/// (The service's configuration is read into the options by the wiring.)
core::Result<std::shared_ptr<S3Client>> NewS3Client(S3ClientOptions options,
                                                    const core::Loops& loops);

}  // namespace storage
