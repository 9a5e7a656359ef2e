#pragma once
// The first PEM block (RFC 7468) of a text: "-----BEGIN x-----", a base64 body with line
// breaks, "-----END x-----". Text before the block is skipped; labels are not examined.

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

/// The decoded bytes of the first well-formed block, or null when the text has none.
/// A BEGIN line whose block does not decode is passed over, so a stray marker in the
/// text before the key does not hide it.
std::optional<std::string> FirstPemBlock(std::string_view text);
/// The same into `bytes` (whose allocator is kept); false when the text has no block.
bool FirstPemBlock(std::string_view text, std::pmr::string& bytes);

}  // namespace auth
