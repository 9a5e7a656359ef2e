#pragma once
// ReadStream: the content of one uploaded file, readable from its start and at any
// offset. Readers keep their own positions (ReadAt takes the offset), so several
// part uploads of one object may read one stream at once. Destroying a stream
// closes it.

#include "core/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace support {

/// How many of a file part's first bytes stay in memory once the part went to a file
/// (Leading), enough to tell an image or a font by its signature.
inline constexpr std::size_t kLeadingBytes = 64;

class ReadStream {
 public:
  virtual ~ReadStream() = default;

  /// The number of bytes the stream holds.
  virtual std::int64_t Size() const = 0;
  /// Reads up to out.size() bytes starting at `offset`; 0 means the end was reached.
  virtual core::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> out) const = 0;
  /// All bytes at once, for content held in memory (lets writers send without copying);
  /// nothing for content in a file.
  virtual std::optional<std::span<const char>> Contiguous() const { return std::nullopt; }
  /// The content's first bytes as far as memory holds them without reading the stream:
  /// all of it for content in memory, up to kLeadingBytes for a file part whose reader
  /// kept them, else none.
  virtual std::span<const char> Leading() const {
    return Contiguous().value_or(std::span<const char>());
  }
};

/// Bytes in memory, shared with whoever else holds `data` (the parsed form, say).
class MemoryStream final : public ReadStream {
 public:
  /// `length` bytes from `data`, which owns them.
  MemoryStream(std::shared_ptr<const char> data, std::size_t length);
  explicit MemoryStream(std::string data);

  std::int64_t Size() const override { return static_cast<std::int64_t>(length_); }
  core::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> out) const override;
  std::optional<std::span<const char>> Contiguous() const override;

 private:
  std::shared_ptr<const char> data_;
  std::size_t length_;
};

/// A range of an open file, read with pread(2). Owns its descriptor.
class FileStream final : public ReadStream {
 public:
  /// Opens its own descriptor for `fd`'s file (a duplicate), so the stream outlives `fd`.
  /// `leading` is the range's first bytes as the writer of the file saw them, if it kept
  /// them (see Leading).
  static core::Result<std::unique_ptr<FileStream>> Open(int fd, std::int64_t offset,
                                                        std::int64_t length,
                                                        std::string leading = {});
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  std::int64_t Size() const override { return length_; }
  core::Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> out) const override;
  std::span<const char> Leading() const override { return leading_; }

 private:
  FileStream(int fd, std::int64_t offset, std::int64_t length, std::string leading)
      : fd_(fd), offset_(offset), length_(length), leading_(std::move(leading)) {}
  int fd_;
  std::int64_t offset_;
  std::int64_t length_;
  std::string leading_;
};

}  // namespace support
