#include "storage/object_key.hpp"

#include "storage/sigv4.hpp"

namespace storage {

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += extra + 1;
  }
  return true;
}

core::Status ValidateObjectKey(std::string_view key) {
  if (key.size() > kMaxKeyBytes) {
    return core::Error("Object name cannot be longer than 1024 characters");
  }
  if (!IsValidUtf8(key)) return core::Error("Object name with non UTF-8 strings are not supported");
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
