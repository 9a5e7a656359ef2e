/*
 * Finds a header by linear scan; the returned view points into the response, which must outlive
 * it.
 */
#include "storage/s3_response.hpp"

#include "support/ascii.hpp"

namespace storage {

std::optional<std::string_view> S3Response::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (support::EqualsIgnoreCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace storage
