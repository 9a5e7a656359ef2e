#pragma once
// Header values of the form `token; name=value; name="quoted value"` (Content-Type,
// Content-Disposition).

#include "core/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace form {

struct HeaderParams {
  std::string value;  ///< the leading token, lower-cased ("multipart/form-data", "form-data")
  std::vector<std::pair<std::string, std::string>> params;  ///< names lower-cased

  /// The parameter `name` (lower case), if present.
  std::optional<std::string_view> Param(std::string_view name) const;
};

/// The leading value of `text` alone, lower-cased, whatever its parameters hold; empty
/// when there is none.
std::string LeadingValue(std::string_view text);

/// Parses `text`; a malformed value or a repeated parameter fails.
core::Result<HeaderParams> ParseHeaderParams(std::string_view text);

}  // namespace form
