#pragma once
// Objects read back from the test store (the S3-compatible server scripts/test starts)
// with plain anonymous GETs, which that store allows: what was stored is seen without
// the client under test taking part.

#include <string>
#include <string_view>
#include <vector>

namespace testlib {

struct StoredObject {
  int status = 0;  // 0 when the store did not answer
  std::string body;
  std::string contentType;
};

/// GET /bucket/key on the store at `endpoint` (host:port, plain HTTP).
StoredObject GetObject(const std::string& endpoint, std::string_view bucket,
                       const std::string& key);

/// The keys under `prefix`, in the store's listing order.
std::vector<std::string> ListKeys(const std::string& endpoint, std::string_view bucket,
                                  const std::string& prefix);

/// `key` percent-encoded for a request path ('/' kept).
std::string PercentEncodePath(const std::string& key);

}  // namespace testlib
