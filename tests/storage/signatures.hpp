#pragma once
// Leading bytes of each kind of file the store's content types tell apart, and of files
// that must stay application/octet-stream, for the content-type tests.

#include <string>
#include <vector>

namespace storage_test {

struct SampleFile {
  const char* name;
  std::string bytes;
  const char* type;  // the type it is stored with under S3_CONTENT_TYPES=detect
};

// A file of every kind, as short as its signature allows plus a little content.
inline std::vector<SampleFile> SampleFiles() {
  using namespace std::string_literals;
  const std::string tail = "\x01\x02\x03\x04 content"s;
  return {
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + tail, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF\0"s + tail, "image/jpeg"},
      {"gif87", "GIF87a\x01\0\x01\0"s + tail, "image/gif"},
      {"gif89", "GIF89a\x01\0\x01\0"s + tail, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s + tail, "image/webp"},
      {"webp_lossless", "RIFF\x24\0\0\0WEBPVP8L"s + tail, "image/webp"},
      {"avif",
       "\0\0\0\x1c"
       "ftypavif\0\0\0\0avifmif1miaf"s +
           tail,
       "image/avif"},
      {"avif_compatible",
       "\0\0\0\x1c"
       "ftypmif1\0\0\0\0mif1avifmiaf"s +
           tail,
       "image/avif"},
      {"bmp", "BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0"s + tail, "image/bmp"},
      {"ico", "\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0"s + tail, "image/x-icon"},
      {"woff2", "wOF2\0\1\0\0"s + tail, "font/woff2"},
      {"woff", "wOFF\0\1\0\0"s + tail, "font/woff"},
      {"truetype", "\0\1\0\0\0\x0e\0\x80"s + tail, "font/ttf"},
      {"truetype_apple", "true\0\x0e\0\x80"s + tail, "font/ttf"},
      {"opentype", "OTTO\0\x0b\0\x80"s + tail, "font/otf"},
      {"collection", "ttcf\0\1\0\0"s + tail, "font/collection"},
      // A browser would run these as documents: they stay opaque.
      {"html", "<!doctype html><html><script>alert(1)</script></html>"s,
       "application/octet-stream"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"s,
       "application/octet-stream"},
      {"empty", ""s, "application/octet-stream"},
      {"shorter_than_png", "\x89PNG\r\n"s, "application/octet-stream"},
  };
}

}  // namespace storage_test
