/*
 * Serves the same positional reads from two sources, a shared memory block and a range of an open
 * file. Both reject a negative offset, answer 0 at or past the end, and cut a request to the bytes
 * left. No read changes the stream, so readers need no lock between them.
 */
#include "support/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace support {

MemoryStream::MemoryStream(std::shared_ptr<const char> data, std::size_t length)
    : data_(std::move(data)), length_(length) {}

MemoryStream::MemoryStream(std::string data) {
  // The string moves to the heap before its address is taken, as a short string keeps its
  // characters inside the object. data_ then points at the characters while owning the whole
  // string.
  auto text = std::make_shared<const std::string>(std::move(data));
  length_ = text->size();
  data_ = std::shared_ptr<const char>(text, text->data());
}

core::Result<std::size_t> MemoryStream::ReadAt(std::int64_t offset, std::span<char> out) const {
  if (offset < 0) return core::Error("read at a negative offset");
  const auto off = static_cast<std::size_t>(offset);
  if (off >= length_) return std::size_t{0};
  const std::size_t n = std::min(out.size(), length_ - off);
  std::memcpy(out.data(), data_.get() + off, n);
  return n;
}

std::optional<std::span<const char>> MemoryStream::Contiguous() const {
  return std::span<const char>(data_.get(), length_);
}

core::Result<std::unique_ptr<FileStream>> FileStream::Open(int fd, std::int64_t offset,
                                                           std::int64_t length,
                                                           std::string leading) {
  // The duplicate shares its file position with fd, which doesn't matter because pread neither
  // uses nor moves it.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return core::Error(std::string("open part: ") + std::strerror(errno));
  return std::unique_ptr<FileStream>(new FileStream(own, offset, length, std::move(leading)));
}

FileStream::~FileStream() {
  ::close(fd_);
}

core::Result<std::size_t> FileStream::ReadAt(std::int64_t offset, std::span<char> out) const {
  if (offset < 0) return core::Error("read at a negative offset");
  if (offset >= length_) return std::size_t{0};
  // With length_ 100, offset 90 and a 64-byte buffer this asks for 10 bytes, so bytes of the file
  // beyond the range are not returned.
  const auto want = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), length_ - offset));
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), want, offset_ + offset);
    // May be fewer than asked for; callers go on from offset plus n.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::Error(std::string("read part: ") + std::strerror(errno));
  }
}

}  // namespace support
