#pragma once
// Object keys: the checks a key passes before any request is sent, and its place in
// a path-style request path.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace storage {

inline constexpr std::size_t kMaxKeyBytes = 1024;

/// Fails for a key longer than 1024 bytes, a key that is not valid UTF-8, and a key
/// with a "." or ".." segment (stores and proxies that normalise paths would resolve
/// such a key to another object than the one named), and a key whose last segment is
/// empty (a file without a name under its folder's prefix).
core::Status ValidateObjectKey(std::string_view key);

/// "/<bucket>/<key>" with the key percent-encoded ("/" kept); "/<bucket>" without a key.
std::string ObjectPath(std::string_view bucket, std::string_view key);

}  // namespace storage
