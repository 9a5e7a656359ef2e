/*
 * Turns the configuration record and the proxy environment into the options of one S3 client.
 * Endpoint and proxy are parsed first, and either failure returns before any client exists. The
 * remaining settings are copied across unchanged, except the payload signing, which is translated
 * between two enums.
 */
#include "wiring/s3_client_factory.hpp"

#include "storage/endpoint.hpp"
#include "storage/proxy.hpp"
#include "storage/s3_client.hpp"

namespace wiring {

namespace {

storage::PayloadSigning PayloadSigningOf(config::PayloadSigning s) {
  switch (s) {
    case config::PayloadSigning::kStreaming:
      return storage::PayloadSigning::kStreaming;
    case config::PayloadSigning::kUnsigned:
      return storage::PayloadSigning::kUnsigned;
    case config::PayloadSigning::kSigned:
      return storage::PayloadSigning::kSigned;
    // Leaves the switch for the return below, which also catches a value outside the enumerators,
    // so each path returns something.
    case config::PayloadSigning::kAuto:
      break;
  }
  return storage::PayloadSigning::kAuto;
}

}  // namespace

core::Result<std::shared_ptr<storage::S3Client>> NewS3Client(
    const config::Config& cfg, const core::Loops& loops,
    std::shared_ptr<metrics::Registry> registry) {
  // Parsed ahead of the proxies, so when both are malformed the endpoint's error is the one
  // reported.
  auto endpoint = storage::ParseEndpoint(cfg.S3Endpoint, cfg.IsProd);
  if (!endpoint) return endpoint.error();
  auto proxy = storage::ProxySettingsFromEnvironment();
  if (!proxy) return proxy.error();
  storage::S3ClientOptions options;
  options.endpoint = std::move(*endpoint);
  options.accessKey = cfg.S3AccessKey;
  options.secretKey = cfg.S3SecretKey;
  options.proxy = std::move(*proxy);
  options.stallTimeout = cfg.S3StallTimeout;
  options.objectTimeout = cfg.S3ObjectTimeout;
  options.payloadSigning = PayloadSigningOf(cfg.S3PayloadSigning);
  options.contentMd5 = cfg.S3ContentMd5;
  // May be null, the default argument; the by-value parameter is moved since nothing here uses it
  // again.
  options.metrics = std::move(registry);
  return storage::NewS3Client(std::move(options), loops);
}

}  // namespace wiring
