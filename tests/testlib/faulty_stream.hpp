#pragma once
// A ReadStream in memory whose reads fail from a byte offset on; it can also declare more bytes
// than it holds (a file that shrank under its reader). It never offers its bytes as contiguous
// memory, so readers take the same way they take for content in a file.
//
// Header only: it is for tests that link the support module themselves.

#include "support/stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace testlib {

class FaultyStream final : public support::ReadStream {
 public:
  explicit FaultyStream(std::string bytes)
      : bytes_(std::move(bytes)), size_(static_cast<std::int64_t>(bytes_.size())) {}

  /// Reads that reach `offset` or beyond fail (those before it are served in full).
  FaultyStream& FailFrom(std::int64_t offset) {
    failFrom_ = offset;
    return *this;
  }
  /// Size() reports `size`, which may exceed the bytes held: reads past them return 0.
  FaultyStream& DeclareSize(std::int64_t size) {
    size_ = size;
    return *this;
  }
  /// How many reads were asked for, failed or not.
  int Reads() const { return reads_.load(); }

  std::int64_t Size() const override { return size_; }
  core::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> out) const override {
    reads_.fetch_add(1);
    if (offset + static_cast<std::int64_t>(out.size()) > failFrom_)
      return core::Error("read failed at offset " + std::to_string(offset));
    const auto held = static_cast<std::int64_t>(bytes_.size());
    if (offset >= held) return std::size_t{0};
    const auto n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(held - offset));
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
  std::int64_t size_;
  std::int64_t failFrom_ = std::numeric_limits<std::int64_t>::max();
  mutable std::atomic<int> reads_{0};
};

}  // namespace testlib
