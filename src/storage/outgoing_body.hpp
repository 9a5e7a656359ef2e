#pragma once
// The bodies we send to the store (an object's data, the XML of a multipart completion),
// produced piece by piece so that object data is never held in memory as a whole: a
// file-backed stream is read 64 KiB at a time into one buffer; content already in memory
// is sent from where it lies.

#include "core/error.hpp"
#include "storage/sigv4.hpp"
#include "support/stream.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace storage {

/// Size of the chunks of the streaming signature form and of the read buffer.
inline constexpr std::size_t kChunkSize = 64 * 1024;

class OutgoingBody {
 public:
  virtual ~OutgoingBody() = default;
  /// The number of bytes Next() yields in all (the Content-Length).
  virtual std::uint64_t ContentLength() const = 0;
  /// The next bytes to send, valid until the next call; empty once all were yielded.
  /// Fails when the stream cannot be read or ends early.
  virtual core::Result<std::span<const char>> Next() = 0;
  /// Starts over from the first byte, for a request sent again.
  virtual void Rewind() = 0;

  /// True once Next() failed because the content could not be read: a local fault
  /// that sending the request again would not mend.
  bool ReadFailed() const { return readFailed_; }

 protected:
  bool readFailed_ = false;
};

/// A small payload held by the body itself (the XML of a multipart completion).
std::unique_ptr<OutgoingBody> BytesBody(std::string bytes);

/// `length` bytes of `stream` from `offset`, sent as they are.
std::unique_ptr<OutgoingBody> StreamBody(std::shared_ptr<const support::ReadStream> stream,
                                         std::int64_t offset, std::int64_t length);

/// The digests a request carries of its payload: the hex SHA-256 signed as
/// x-amz-content-sha256 and the base64 MD5 sent as Content-MD5; empty when not asked for.
struct PayloadDigests {
  std::string sha256Hex;
  std::string md5Base64;
};

/// Hashes `length` bytes of `stream` from `offset` one slice at a time, so that a caller
/// on an event loop lets the others run between slices. Memory is hashed where it lies; a
/// file is read 64 KiB at a time, a pass of its own before the bytes are sent (so a file
/// that changes in between is sent with digests that no longer match, and refused).
class PayloadHasher {
 public:
  PayloadHasher(std::shared_ptr<const support::ReadStream> stream, std::int64_t offset,
                std::int64_t length, bool sha256, bool md5);
  ~PayloadHasher();
  PayloadHasher(const PayloadHasher&) = delete;
  PayloadHasher& operator=(const PayloadHasher&) = delete;

  /// Hashes the next slice (up to 1 MiB); true once every byte was. Fails when the
  /// stream cannot be read or ends early.
  core::Result<bool> Step();
  /// The digests asked for, once Step() answered true.
  PayloadDigests Digests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The same bytes in the streaming signature form: 64 KiB chunks, each preceded by its
/// size and its signature chained from the seed in `signer`, then the empty chunk.
std::unique_ptr<OutgoingBody> SignedChunkBody(std::shared_ptr<const support::ReadStream> stream,
                                              std::int64_t offset, std::int64_t length,
                                              sigv4::ChunkSigner signer);

}  // namespace storage
