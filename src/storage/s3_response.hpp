#pragma once
// An answer of the store, as the transport read it off the connection; the S3 client
// hands it on to its callers unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct S3Response {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;

  /// The first header of that name (letter case ignored).
  std::optional<std::string_view> Header(std::string_view name) const;
};

}  // namespace storage
