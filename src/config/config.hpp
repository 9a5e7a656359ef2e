#pragma once
// The service's configuration record, filled once at start-up from the process
// environment (after an optional .env file has been merged into it).

#include "core/error.hpp"
#include "core/secret.hpp"
#include "form/limits.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace config {

/// UPLOAD_RATE_LIMIT: uploads each account may start per minute on one instance, and
/// how many of them may come at once after a quiet spell. perMinute 0: no limit.
struct RateLimit {
  std::uint32_t perMinute = 0;
  std::uint32_t burst = 0;
};

// The configuration's error texts name these fields.
/// How object data sent to the store is signed, in the order of S3_PAYLOAD_SIGNING's
/// values: the chunked form over http and unsigned over https, the chunked form, unsigned,
/// or the SHA-256 of the whole payload.
enum class PayloadSigning { kAuto, kStreaming, kUnsigned, kSigned };

// NOLINTBEGIN(readability-identifier-naming)
struct Config {
  bool LoggerProdMode = false;  // IS_PROD_LOG
  bool IsProd = false;          // IS_PROD
  std::string S3Endpoint;       // S3_ENDPOINT
  std::string S3AccessKey;      // S3_ACCESS_KEY
  core::Secret S3SecretKey;     // S3_SECRET_KEY
  std::string ClientHttpURL;    // CLIENT_HTTP_URL: host:port, "[v6]:port" for IPv6
  std::string PostgresURL;      // POSTGRES_URL
  /// Bytes of request-body memory the whole process may hold; past it, uploads go to
  /// temporary files. 0 holds no file content in memory at all.
  std::uint64_t FormMemory = form::kDefaultFormMemory;  // HTTP_FORM_MEMORY
  /// CORS_ALLOWED_ORIGINS: exact origins, or {"*"}; empty means no cross-origin answers.
  std::vector<std::string> CorsAllowedOrigins;
  /// Time limits on every connection (durations such as "60s"; "0" turns one off).
  std::chrono::nanoseconds HTTPHeaderTimeout = std::chrono::seconds(60);  // HTTP_HEADER_TIMEOUT
  std::chrono::nanoseconds HTTPBodyTimeout = std::chrono::seconds(60);    // HTTP_BODY_TIMEOUT
  std::chrono::nanoseconds HTTPIdleTimeout = std::chrono::seconds(75);    // HTTP_IDLE_TIMEOUT
  std::chrono::nanoseconds HTTPWriteTimeout = std::chrono::seconds(60);   // HTTP_WRITE_TIMEOUT
  /// host:port of the admin listener (metrics and health, no authentication); empty
  /// means none.
  std::string AdminHttpURL;  // ADMIN_HTTP_URL
  /// The longest one quiz lookup may take, the wait for a pooled connection included;
  /// past it the lookup is answered as a failed one (503). "0" turns it off.
  std::chrono::nanoseconds PostgresLookupTimeout =
      std::chrono::seconds(5);  // POSTGRES_LOOKUP_TIMEOUT
  /// S3_CONTENT_TYPES: "fixed" (false: every object is application/octet-stream) or
  /// "detect" (styles and scripts by their part, images and fonts by their leading bytes).
  bool S3DetectContentTypes = false;
  /// Cache-Control values stored with every image, and with every script, style and
  /// font; empty stores none.
  std::string S3ImageCacheControl;          // S3_IMAGE_CACHE_CONTROL
  std::string S3CustomizationCacheControl;  // S3_CUSTOMIZATION_CACHE_CONTROL
  /// After the first stop signal, how long the service keeps serving (readiness failing,
  /// every answer closing its connection) before it stops; 0 stops at once.
  std::chrono::nanoseconds HTTPDrainPeriod{0};  // HTTP_DRAIN_PERIOD
  /// An attempt to the object store that sends and receives nothing for this long fails
  /// (and is repeated as failed attempts are). "0" turns it off.
  std::chrono::nanoseconds S3StallTimeout = std::chrono::seconds(15);  // S3_STALL_TIMEOUT
  /// The time the write of one object may take, all attempts together: past it no
  /// attempt starts. "0" turns it off.
  std::chrono::nanoseconds S3ObjectTimeout = std::chrono::seconds(120);  // S3_OBJECT_TIMEOUT
  /// CORS_ALLOWED_HEADERS: request header fields a preflight allows on top of the ones
  /// the service always allows.
  std::vector<std::string> CorsAllowedHeaders;
  /// S3_PAYLOAD_SIGNING: "auto", "streaming", "unsigned" or "signed".
  PayloadSigning S3PayloadSigning = PayloadSigning::kAuto;
  /// S3_CONTENT_MD5: "off" or "on" (every PUT and every part carries Content-MD5).
  bool S3ContentMd5 = false;
  config::RateLimit UploadRateLimit;  // UPLOAD_RATE_LIMIT: "60" or "60/10" (rate/burst)
};
// NOLINTEND(readability-identifier-naming)

/// The longest Cache-Control value start-up accepts.
inline constexpr std::size_t kMaxCacheControl = 1024;

/// Merges ./.env into the environment (variables already set win), then fills the
/// record from the environment. Every field is tried; all failures come back as one.
/// "No .env file found" goes to standard error when ./.env is missing or does not parse.
core::Result<Config> LoadConfig();
/// The same, with that line written to `diagnostics`.
core::Result<Config> LoadConfig(std::FILE* diagnostics);

}  // namespace config
