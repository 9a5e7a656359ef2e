#include "storage/object_key.hpp"

#include "storage/sigv4.hpp"
#include "support/utf8.hpp"

namespace storage {

core::Status ValidateObjectKey(std::string_view key) {
  if (key.size() > kMaxKeyBytes) {
    return core::Error("Object name cannot be longer than 1024 characters");
  }
  if (!support::IsValidUtf8(key))
    return core::Error("Object name with non UTF-8 strings are not supported");
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t slash = key.find('/', start);
    if (slash == std::string_view::npos) slash = key.size();
    const std::string_view segment = key.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      return core::Error("Object name with a \".\" or \"..\" path segment is not supported");
    }
    start = slash + 1;
  }
  // A key ending in "/" names the folder itself: two files without a name would both
  // land there, the second replacing the first.
  if (key.empty() || key.back() == '/') {
    return core::Error("Object name with an empty last path segment is not supported");
  }
  return core::Ok();
}

std::string ObjectPath(std::string_view bucket, std::string_view key) {
  std::string path = "/";
  path += sigv4::UriEncode(bucket, false);
  if (!key.empty()) {
    path += '/';
    path += sigv4::UriEncode(key, true);
  }
  return path;
}

}  // namespace storage
