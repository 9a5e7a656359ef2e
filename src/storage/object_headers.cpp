/*
 * Chooses the Content-Type and Cache-Control an asset is stored with, from its kind, the settings
 * and, for images and fonts, the bytes its stream already holds in memory.
 */
#include "storage/object_headers.hpp"

#include <algorithm>

namespace storage {

static_assert(support::kLeadingBytes >= kSniffBytes,
              "a spilled part keeps fewer leading bytes than the signatures need");

ObjectHeaders HeadersFor(AssetKind kind, const ObjectHeaderSettings& settings,
                         const support::ReadStream* content, std::int64_t size) {
  ObjectHeaders h;
  const bool image = kind == AssetKind::kImage;
  h.cacheControl = image ? settings.imageCacheControl : settings.customizationCacheControl;
  if (settings.contentTypes == ContentTypes::kFixed) return h;
  switch (kind) {
    case AssetKind::kStyle:
      h.contentType = kStyleContentType;
      break;
    case AssetKind::kScript:
      h.contentType = kScriptContentType;
      break;
    case AssetKind::kImage:
    case AssetKind::kFont:
      // Leading bytes past `size` are cut off: with 10 bytes of content and 64 held, only 10 are
      // sniffed. Without content the default type stays.
      if (content && size > 0) {
        const auto leading = content->Leading();
        h.contentType = SniffContentType(
            leading.first(std::min<std::size_t>(leading.size(), static_cast<std::size_t>(size))));
      }
      break;
  }
  return h;
}

}  // namespace storage
