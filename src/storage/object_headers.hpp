#pragma once
// The headers an object is stored with besides its data (its Content-Type and
// Cache-Control), and which of them the asset writer gives each kind of asset.

#include "storage/content_type.hpp"
#include "support/stream.hpp"

#include <cstdint>
#include <string>

namespace storage {

/// Sent on a single PUT and on the start of a multipart upload, where the store takes
/// them from for the whole object. Both are signed.
struct ObjectHeaders {
  std::string contentType{kObjectContentType};
  std::string cacheControl;  // none when empty
};

enum class ContentTypes {
  kFixed,   // every object is application/octet-stream
  kDetect,  // styles and scripts by their part, images and fonts by their leading bytes
};

struct ObjectHeaderSettings {
  ContentTypes contentTypes = ContentTypes::kFixed;
  std::string imageCacheControl;          // for images; none when empty
  std::string customizationCacheControl;  // for scripts, styles and fonts; none when empty
};

enum class AssetKind { kImage, kFont, kScript, kStyle };

/// The headers an asset of `kind` is stored with whose content is the first `size` bytes
/// of `content`. Reads only the leading bytes held in memory (ReadStream::Leading), never
/// the stream.
ObjectHeaders HeadersFor(AssetKind kind, const ObjectHeaderSettings& settings,
                         const support::ReadStream* content, std::int64_t size);

}  // namespace storage
