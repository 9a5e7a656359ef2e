// The content types told by leading bytes: every kind, the near misses that must stay
// opaque, and files shorter than their signature.

#include "storage/content_type.hpp"
#include "signatures.hpp"
#include "storage/object_headers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string bytes;
  std::string_view want;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Sniff : public ::testing::TestWithParam<Case> {};

TEST_P(Sniff, TellsTheTypeByTheLeadingBytesAlone) {
  const Case& c = GetParam();
  EXPECT_EQ(storage::SniffContentType(c.bytes), c.want);
}

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (auto& f : storage_test::SampleFiles()) out.push_back({f.name, f.bytes, f.type});
  const auto opaque = storage::kObjectContentType;
  const std::vector<Case> misses = {
      {"png_one_byte_short", "\x89PNG\r\n\x1a"s, opaque},
      {"jpeg_two_bytes", "\xff\xd8"s, opaque},
      {"gif_unknown_version", "GIF88a\x01\0\x01\0"s, opaque},
      {"riff_wave", "RIFF\x24\0\0\0WAVEfmt "s, opaque},
      {"riff_webp_without_chunk", "RIFF\x24\0\0\0WEBP"s, opaque},
      {"heic",
       "\0\0\0\x18"
       "ftypheic\0\0\0\0mif1heic"s,
       opaque},
      {"mp4",
       "\0\0\0\x18"
       "ftypisom\0\0\x02\0isomiso2"s,
       opaque},
      // The brand lies past the box's own end: it belongs to what follows.
      {"avif_brand_past_box",
       "\0\0\0\x10"
       "ftypmif1\0\0\0\0avif"s,
       opaque},
      {"ftyp_cut_short",
       "\0\0\0\x1c"
       "ftypavi"s,
       opaque},
      {"bm_text", "BMW owners' club newsletter"s, opaque},
      {"bmp_header_only", "BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0"s, opaque},
      {"ico_without_images", "\0\0\1\0\0\0\x10\x10\0\0\1\0"s, opaque},
      {"cursor", "\0\0\2\0\1\0\x10\x10\0\0\1\0"s, opaque},
      {"truetype_without_tables", "\0\1\0\0\0\0"s, opaque},
      {"truetype_four_bytes", "\0\1\0\0"s, opaque},
      {"woff_three_bytes", "wOF"s, opaque},
      {"svg_with_xml_declaration", "<?xml version=\"1.0\"?><svg/>"s, opaque},
      {"pdf", "%PDF-1.7\n"s, opaque},
      {"text", "body { color: red }"s, opaque},
      {"zero_bytes", std::string(80, '\0'), opaque},
  };
  out.insert(out.end(), misses.begin(), misses.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(ContentTypes, Sniff, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only bytes within the first kSniffBytes count: a signature found later is not one.
TEST(SniffLimits, LooksNoFurtherThanTheLeadingBytes) {
  std::string box =
      "\0\0\0\xf0"
      "ftypmif1\0\0\0\0"s;
  while (box.size() < storage::kSniffBytes) box += "mif1";
  EXPECT_EQ(storage::SniffContentType(box + "avif"), storage::kObjectContentType);
  box.resize(storage::kSniffBytes - 4);
  EXPECT_EQ(storage::SniffContentType(box + "avif"), "image/avif");
}

struct KindCase {
  const char* name;
  storage::AssetKind kind;
  storage::ContentTypes types;
  std::string content;
  std::int64_t size;
  std::string wantType;
  std::string wantCacheControl;
};

void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.name;
}

class Headers : public ::testing::TestWithParam<KindCase> {};

// Which headers each kind of asset gets: the part decides for styles and scripts, the
// bytes for images and fonts, only the bytes the stored object holds count, and each
// kind takes its own Cache-Control.
TEST_P(Headers, FollowTheKindAndTheSettings) {
  const KindCase& c = GetParam();
  storage::ObjectHeaderSettings s;
  s.contentTypes = c.types;
  s.imageCacheControl = "image-cc";
  s.customizationCacheControl = "custom-cc";
  const support::MemoryStream content(c.content);
  const auto h = storage::HeadersFor(c.kind, s, &content, c.size);
  EXPECT_EQ(h.contentType, c.wantType);
  EXPECT_EQ(h.cacheControl, c.wantCacheControl);
}

const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kFixed = "application/octet-stream";
using K = storage::AssetKind;
using T = storage::ContentTypes;

INSTANTIATE_TEST_SUITE_P(
    Kinds, Headers,
    ::testing::Values(
        KindCase{"image_fixed", K::kImage, T::kFixed, kPng, 16, kFixed, "image-cc"},
        KindCase{"image_detect", K::kImage, T::kDetect, kPng, 16, "image/png", "image-cc"},
        KindCase{"image_stored_shorter_than_its_content", K::kImage, T::kDetect, kPng, 0, kFixed,
                 "image-cc"},
        KindCase{"font_detect", K::kFont, T::kDetect, "wOF2\0\1\0\0"s, 8, "font/woff2",
                 "custom-cc"},
        KindCase{"style_fixed", K::kStyle, T::kFixed, "body{}", 6, kFixed, "custom-cc"},
        KindCase{"style_detect", K::kStyle, T::kDetect, kPng, 16, "text/css; charset=utf-8",
                 "custom-cc"},
        KindCase{"script_detect", K::kScript, T::kDetect, "<html>", 6,
                 "text/javascript; charset=utf-8", "custom-cc"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
