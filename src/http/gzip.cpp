/*
 * Inflates straight into the tail of a growing string, trimming it after each step to what zlib
 * wrote. Success needs a member to end exactly where the input does; input left after a member's
 * end is decoded as another member, appended to the same output.
 */
#include "http/gzip.hpp"

#include <zlib.h>

#include <algorithm>

namespace http {

core::Result<std::string> Gunzip(std::string_view in, std::size_t max_size) {
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return core::Error("gzip: cannot initialise");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  if (in.empty()) return core::Error("gzip: empty body");
  for (;;) {
    if (out.size() == max_size) {
      // Full: only the end of the stream may follow.
      char probe;
      // One spare byte tells output of exactly max_size from more: if zlib fills it, the body is
      // too large.
      zs.next_out = reinterpret_cast<Bytef*>(&probe);
      zs.avail_out = 1;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (zs.avail_out == 0)
        return core::Error("gzip: decoded body larger than " + std::to_string(max_size) + " bytes");
      if (rc == Z_STREAM_END) {
        if (zs.avail_in == 0)
          return core::Result<std::string>(boost::system::in_place_value, std::move(out));
        inflateReset(&zs);
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return core::Error("gzip: invalid data");
      if (zs.avail_in == 0) return core::Error("gzip: unexpected end of data");
      continue;
    }
    // Doubles the output from 64 KiB up to the bound: with max_size 102400, the steps are 65536
    // and then 36864.
    const std::size_t grow =
        std::min<std::size_t>(std::max<std::size_t>(out.size(), 64 * 1024), max_size - out.size());
    const std::size_t used = out.size();
    out.resize(used + grow);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(grow);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(used + (grow - zs.avail_out));
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0)
        return core::Result<std::string>(boost::system::in_place_value, std::move(out));
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return core::Error("gzip: invalid data");
      continue;
    }
    // Truncated input shows up here: the call that used the last byte returned Z_OK, and the next
    // can make no progress.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return core::Error("gzip: unexpected end of data");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return core::Error("gzip: invalid data");
  }
}

}  // namespace http
