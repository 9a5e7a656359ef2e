#pragma once
// The S3 client as the service configures it: the store's address, the TLS choice and the
// credentials come from the configuration record, the proxies from the environment.

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"

#include <memory>

namespace metrics {
class Registry;
}
namespace storage {
class S3Client;
}

namespace wiring {

/// Builds the client from S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY and IS_PROD (https
/// exactly then), S3_STALL_TIMEOUT, S3_OBJECT_TIMEOUT, S3_PAYLOAD_SIGNING and
/// S3_CONTENT_MD5, plus the proxy environment variables. Checks the endpoint at once;
/// sends nothing. The loops must outlive the client; its requests are counted in
/// `registry` when one is given.
core::Result<std::shared_ptr<storage::S3Client>> NewS3Client(
    const config::Config& cfg, const core::Loops& loops,
    std::shared_ptr<metrics::Registry> registry = {});

}  // namespace wiring
