/*
 * Inflates gzip data through zlib while capping the decoded size. GzipDecoder keeps one zlib
 * stream across Inflate calls, so input and output may be cut at any byte, and produced_ carries
 * the running total that the cap is checked against. Finish comes after the last input and tells a
 * complete body from a truncated one. Gunzip drives both over input held whole.
 */
#include "form/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace form {

struct GzipDecoder::Stream {
  z_stream zs{};
  bool ok = false;
  // Adding 16 to the window bits makes zlib expect a gzip wrapper. A constructor returns no
  // status, so ok carries a failure to Inflate and keeps inflateEnd off a stream that was never
  // set up.
  Stream() { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~Stream() {
    if (ok) inflateEnd(&zs);
  }
};

GzipDecoder::GzipDecoder(std::size_t maxSize)
    : zs_(std::make_unique<Stream>()), maxSize_(maxSize) {}

GzipDecoder::~GzipDecoder() = default;

core::Result<std::size_t> GzipDecoder::Inflate(std::string_view& in, std::span<char> out) {
  if (!zs_->ok) return core::Error("gzip: cannot initialise");
  if (!in.empty()) seenInput_ = true;
  // One byte of room past the limit tells "exactly at the limit" from "over it".
  const std::uint64_t allowed = maxSize_ - std::min<std::uint64_t>(produced_, maxSize_) + 1;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), allowed));
  z_stream& zs = zs_->zs;
  std::size_t made = 0;
  while (made < room) {
    if (memberDone_) {
      // Stopping before the reset leaves memberDone_ true, which Finish needs to accept the body.
      if (in.empty()) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return core::Error("gzip: invalid data");
      memberDone_ = false;
    }
    const auto inSize = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    const auto outSize = static_cast<uInt>(std::min<std::size_t>(room - made, UINT_MAX));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = inSize;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + made);
    zs.avail_out = outSize;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t used = inSize - zs.avail_in;
    const std::size_t wrote = outSize - zs.avail_out;
    in.remove_prefix(used);
    made += wrote;
    if (rc == Z_STREAM_END) {
      memberDone_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && used == 0 && wrote == 0)) break;  // needs input
    if (rc != Z_OK) return core::Error("gzip: invalid data");
  }
  // Input left over with room to spare: zlib made no progress on it.
  if (!in.empty() && made < room) return core::Error("gzip: invalid data");
  produced_ += made;
  if (produced_ > maxSize_)
    return core::Error("gzip: decoded body larger than " + std::to_string(maxSize_) + " bytes");
  return made;
}

core::Status GzipDecoder::Finish() const {
  if (!seenInput_) return core::Error("gzip: empty body");
  if (!memberDone_) return core::Error("gzip: unexpected end of data");
  return core::Ok();
}

core::Result<std::string> Gunzip(std::string_view in, std::size_t maxSize) {
  GzipDecoder decoder(maxSize);
  std::string out;
  for (;;) {
    const std::size_t used = out.size();
    const std::size_t grow = std::max<std::size_t>(used, 64 * 1024);
    out.resize(used + grow);
    auto n = decoder.Inflate(in, std::span<char>(out.data() + used, grow));
    if (!n) return n.error();
    out.resize(used + *n);
    // A full buffer may leave output pending inside zlib, so only a short count ends the loop. The
    // string grows to 64 KiB, 128 KiB, then 256 KiB.
    if (*n < grow) break;
  }
  if (auto st = decoder.Finish(); !st) return st.error();
  return core::Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace form
