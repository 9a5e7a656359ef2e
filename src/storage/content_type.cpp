#include "storage/content_type.hpp"

#include <array>
#include <cstdint>

namespace storage {
namespace {

using Bytes = std::span<const unsigned char>;

bool StartsWith(Bytes b, std::string_view prefix, std::size_t at = 0) {
  if (b.size() < at + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (b[at + i] != static_cast<unsigned char>(prefix[i])) return false;
  return true;
}

std::uint32_t Le32(Bytes b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint32_t Be32(Bytes b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) |
         b[at + 3];
}

// "RIFF", the file's size, "WEBP", then the first chunk's "VP8" (lossy, lossless or
// extended): the RIFF header alone also starts WAV and AVI files.
bool IsWebp(Bytes b) {
  return StartsWith(b, "RIFF") && StartsWith(b, "WEBPVP8", 8);
}

// An ISO base media file whose ftyp box names the AVIF brand, as major or compatible
// brand: HEIF images and MP4 videos share the box but name other brands.
bool IsAvif(Bytes b) {
  if (b.size() < 16 || !StartsWith(b, "ftyp", 4)) return false;
  const std::size_t boxEnd = std::min<std::size_t>(Be32(b, 0), b.size());
  for (std::size_t at = 8; at + 4 <= boxEnd; at += at == 8 ? 8 : 4) {  // minor version skipped
    if (StartsWith(b, "avif", at) || StartsWith(b, "avis", at)) return true;
  }
  return false;
}

// "BM" alone starts plenty of text; the DIB header that follows the 14-byte file header
// has one of a few sizes.
bool IsBmp(Bytes b) {
  if (b.size() < 18 || !StartsWith(b, "BM")) return false;
  constexpr std::array<std::uint32_t, 7> kDibSizes = {12, 40, 52, 56, 64, 108, 124};
  const std::uint32_t dib = Le32(b, 14);
  for (auto size : kDibSizes)
    if (dib == size) return true;
  return false;
}

// Reserved 0, type 1 (icon), at least one image, and the first directory entry's
// reserved byte 0 and colour planes 0 or 1.
bool IsIco(Bytes b) {
  if (b.size() < 12 || !StartsWith(b, std::string_view("\0\0\1\0", 4))) return false;
  const unsigned images = b[4] | (b[5] << 8);
  const unsigned planes = b[10] | (b[11] << 8);
  return images > 0 && b[9] == 0 && planes <= 1;
}

// An sfnt with TrueType outlines (version 1.0, or Apple's "true"), and at least one table.
bool IsTrueType(Bytes b) {
  if (b.size() < 6) return false;
  if (!StartsWith(b, std::string_view("\0\1\0\0", 4)) && !StartsWith(b, "true")) return false;
  return (b[4] | b[5]) != 0;
}

bool IsPng(Bytes b) {
  return StartsWith(b, "\x89PNG\r\n\x1a\n");
}
bool IsJpeg(Bytes b) {
  return StartsWith(b, "\xff\xd8\xff");
}
bool IsGif(Bytes b) {
  return StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a");
}
bool IsWoff2(Bytes b) {
  return StartsWith(b, "wOF2");
}
bool IsWoff(Bytes b) {
  return StartsWith(b, "wOFF");
}
bool IsOpenType(Bytes b) {
  return StartsWith(b, "OTTO");
}
bool IsCollection(Bytes b) {
  return StartsWith(b, "ttcf");
}

struct Signature {
  std::string_view type;
  bool (*matches)(Bytes);
};

// No two signatures overlap, so the order does not matter.
constexpr std::array<Signature, 12> kSignatures = {{
    {"image/png", IsPng},
    {"image/jpeg", IsJpeg},
    {"image/gif", IsGif},
    {"image/webp", IsWebp},
    {"image/avif", IsAvif},
    {"image/bmp", IsBmp},
    {"image/x-icon", IsIco},
    {"font/woff2", IsWoff2},
    {"font/woff", IsWoff},
    {"font/ttf", IsTrueType},
    {"font/otf", IsOpenType},
    {"font/collection", IsCollection},
}};

}  // namespace

std::string_view SniffContentType(std::span<const char> leading) {
  const Bytes b(reinterpret_cast<const unsigned char*>(leading.data()),
                std::min(leading.size(), kSniffBytes));
  for (const auto& s : kSignatures)
    if (s.matches(b)) return s.type;
  return kObjectContentType;
}

}  // namespace storage
