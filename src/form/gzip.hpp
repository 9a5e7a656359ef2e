#pragma once
// Inflating gzip request bodies, with a bound on the decoded size so a small body cannot
// expand into an unbounded allocation.

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace form {

/// A gzip body (one or more members) inflated piece by piece, so the decoded bytes can
/// go where they belong as they appear instead of into one buffer of the whole body.
class GzipDecoder {
 public:
  /// Decoding fails once the output would exceed `maxSize` bytes.
  explicit GzipDecoder(std::size_t maxSize);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Inflates from the front of `in` (consumed bytes are removed) into `out`; returns the
  /// bytes written. Fewer than out.size() means `in` is used up and nothing is pending:
  /// call again with the next input. Fails on corrupt input and past `maxSize`.
  core::Result<std::size_t> Inflate(std::string_view& in, std::span<char> out);
  /// The input ended: fails unless it was one or more complete members.
  core::Status Finish() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> zs_;
  std::size_t maxSize_;
  std::uint64_t produced_ = 0;
  bool seenInput_ = false;
  bool memberDone_ = false;
};

/// The decoded bytes of `in` (one or more gzip members); fails on corrupt input and when
/// the output would exceed `maxSize` bytes.
core::Result<std::string> Gunzip(std::string_view in, std::size_t maxSize);

}  // namespace form
