/*
 * Supplies request bodies piece by piece and hashes content in steps. The transport calls Rewind,
 * then Next until it gives an empty piece, and writes each piece before asking for another, since
 * a buffered body reuses its one buffer. Plain stream bodies hand out in-memory content without
 * copying it, while signed ones read each chunk into a buffer to frame it. PayloadHasher reads its
 * range of a stream apart from any body; its digests are ready once Step returns true.
 */
#include "storage/outgoing_body.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace storage {

namespace {

// Fills `out` with exactly out.size() bytes of `stream` from `offset`; short reads
// are continued, an early end is a failure.
core::Status ReadFully(const support::ReadStream& stream, std::int64_t offset, std::span<char> out,
                       std::int64_t wanted) {
  std::size_t done = 0;
  while (done < out.size()) {
    // At offset 100, a first read of 30 bytes makes the next one start at 130 and fill the rest of
    // `out`.
    auto n = stream.ReadAt(offset + static_cast<std::int64_t>(done), out.subspan(done));
    if (!n) return n.error();
    if (*n == 0) {
      // Both numbers count from the start of the stream, not of the range: callers pass offset +
      // length as `wanted`.
      return core::Error("the stream ended after " + std::to_string(offset + done) +
                         " bytes, short of the " + std::to_string(wanted) + " declared");
    }
    done += *n;
  }
  return core::Ok();
}

// The buffer a body reads its chunks into: one chunk, or the whole body when it is smaller.
std::size_t ChunkBytes(std::int64_t length) {
  // A negative length becomes 0, so the cast cannot wrap to a huge size.
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(kChunkSize)));
}

// Gives the whole string as one piece. An empty string's first piece is already the end mark.
class Bytes final : public OutgoingBody {
 public:
  explicit Bytes(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t ContentLength() const override { return bytes_.size(); }
  core::Result<std::span<const char>> Next() override {
    if (done_) return std::span<const char>();
    done_ = true;
    return std::span<const char>(bytes_);
  }
  void Rewind() override { done_ = false; }

 private:
  std::string bytes_;
  bool done_ = false;
};

class Stream final : public OutgoingBody {
 public:
  Stream(std::shared_ptr<const support::ReadStream> stream, std::int64_t offset,
         std::int64_t length)
      : stream_(std::move(stream)), offset_(offset), length_(length) {
    // `stream` must not be null here. The span is asked for once and kept; stream_ shares
    // ownership of the stream it came from.
    contiguous_ = stream_->Contiguous();
  }
  std::uint64_t ContentLength() const override { return static_cast<std::uint64_t>(length_); }

  core::Result<std::span<const char>> Next() override {
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // After a Rewind the buffer is sized anew.
    if (sent_ >= length_) {
      // The last piece was written: its buffer is not held while the store answers.
      std::vector<char>().swap(buffer_);
      return std::span<const char>();
    }
    // Memory is sent where it lies, in slices so every write gets its own timeout.
    constexpr std::int64_t kSlice = 1 << 20;
    if (contiguous_) {
      const auto all = *contiguous_;
      const std::int64_t begin = offset_ + sent_;
      // The sum comes to offset_ + length_ on each call, so a stream that is too short fails
      // before its first slice goes out, not halfway through.
      if (begin + (length_ - sent_) > static_cast<std::int64_t>(all.size())) {
        readFailed_ = true;
        return core::Error("the stream holds " + std::to_string(all.size()) +
                           " bytes, short of the " + std::to_string(offset_ + length_) +
                           " declared");
      }
      // A length of 2.5 MiB goes out as slices of 1, 1 and 0.5 MiB.
      const std::int64_t n = std::min(kSlice, length_ - sent_);
      sent_ += n;
      return all.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(n));
    }
    if (buffer_.empty()) buffer_.resize(ChunkBytes(length_));
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kChunkSize), length_ - sent_));
    auto span = std::span<char>(buffer_.data(), n);
    if (auto st = ReadFully(*stream_, offset_ + sent_, span, offset_ + length_); !st) {
      readFailed_ = true;
      return st.error();
    }
    // Counted only after a full read, so a failed piece is not taken as sent.
    sent_ += static_cast<std::int64_t>(n);
    return std::span<const char>(span);
  }
  void Rewind() override { sent_ = 0; }

 private:
  std::shared_ptr<const support::ReadStream> stream_;
  std::int64_t offset_;
  std::int64_t length_;
  std::int64_t sent_ = 0;
  std::optional<std::span<const char>> contiguous_;
  std::vector<char> buffer_;
};

// One buffer holds a whole framed chunk: the header is written into the room left in
// front of the data once the data's signature is known.
class SignedChunks final : public OutgoingBody {
 public:
  // The fixed text takes 17 + 64 + 2 = 83 bytes. That leaves 13 for the hex size and the zero
  // snprintf adds, so up to 12 digits fit.
  static constexpr std::size_t kHeaderRoom = 96;  // "<hex>;chunk-signature=<64>\r\n"

  SignedChunks(std::shared_ptr<const support::ReadStream> stream, std::int64_t offset,
               std::int64_t length, sigv4::ChunkSigner signer)
      : stream_(std::move(stream)),
        offset_(offset),
        length_(length),
        seed_(signer),
        signer_(std::move(signer)) {}

  std::uint64_t ContentLength() const override {
    // Counts the framing as well as the data: it must equal the bytes Next gives in total, as it
    // becomes the Content-Length.
    return sigv4::StreamingContentLength(static_cast<std::uint64_t>(length_), kChunkSize);
  }

  core::Result<std::span<const char>> Next() override {
    if (finished_) {
      // The last chunk was written: its buffer is not held while the store answers.
      std::vector<char>().swap(buffer_);
      return std::span<const char>();
    }
    // Laid out as header room, data, the CR LF after the data, then room for the closing chunk: 1
    // + 17 + 64 + 4 = 86 bytes and snprintf's zero, within the 100 set aside.
    if (buffer_.empty()) buffer_.resize(kHeaderRoom + ChunkBytes(length_) + 2 + kHeaderRoom + 4);
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kChunkSize), length_ - sent_));
    char* data = buffer_.data() + kHeaderRoom;
    if (n > 0) {
      if (auto st =
              ReadFully(*stream_, offset_ + sent_, std::span<char>(data, n), offset_ + length_);
          !st) {
        readFailed_ = true;
        return st.error();
      }
    }
    // Signed only once the chunk was read in full: a failed read leaves the signer where it was.
    // The calls must follow the order of the chunks, as the signer moves on with each.
    const std::string signature = signer_.Next(std::span<const char>(data, n));
    char header[kHeaderRoom];
    const int h =
        std::snprintf(header, sizeof header, "%zx;chunk-signature=%s\r\n", n, signature.c_str());
    // The header is set flush against the data, whatever its length. For 65536 bytes the size is
    // "10000", the header 5 + 83 = 88 bytes, and the piece starts at byte 8 of the buffer.
    char* start = data - h;
    std::memcpy(start, header, static_cast<std::size_t>(h));
    data[n] = '\r';
    data[n + 1] = '\n';
    sent_ += static_cast<std::int64_t>(n);
    std::size_t size = static_cast<std::size_t>(h) + n + 2;
    // Reached only for a length of 0: the chunk just framed is itself the closing one, so no
    // second is added.
    if (n == 0) {
      finished_ = true;
    } else if (sent_ == length_) {
      // The closing empty chunk goes out in the same write as the last data: on its own,
      // that tiny write would wait behind the acknowledgement of the data before it.
      const std::string last = signer_.Next(std::span<const char>());
      const int t = std::snprintf(data + n + 2, kHeaderRoom + 4, "0;chunk-signature=%s\r\n\r\n",
                                  last.c_str());
      size += static_cast<std::size_t>(t);
      finished_ = true;
    }
    return std::span<const char>(start, size);
  }

  void Rewind() override {
    sent_ = 0;
    finished_ = false;
    // Back to the state before the first chunk, so a repeated body carries the same signatures
    // rather than going on from the last one.
    signer_ = seed_;
  }

 private:
  std::shared_ptr<const support::ReadStream> stream_;
  std::int64_t offset_;
  std::int64_t length_;
  std::int64_t sent_ = 0;
  bool finished_ = false;
  // Must stay declared before signer_: members are initialised in this order, and the copy has to
  // be taken before the constructor moves its argument away.
  sigv4::ChunkSigner seed_;
  sigv4::ChunkSigner signer_;
  std::vector<char> buffer_;
};

// Owns one OpenSSL digest context. Copying is ruled out because two owners would free the same
// context.
struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* ctx;
};

std::string Base64(std::span<const unsigned char> bytes) {
  // Four characters for every three bytes begun: a 16-byte MD5 gives 4 * (18 / 3) = 24.
  // EVP_EncodeBlock also writes a zero after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// The progress of one hashing run. `done` counts the bytes already hashed, and a digest context is
// set only if that digest was asked for and is not finished yet.
struct PayloadHasher::State {
  std::shared_ptr<const support::ReadStream> stream;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t done = 0;
  std::optional<DigestContext> sha256;
  std::optional<DigestContext> md5;
  std::vector<char> buffer;
  PayloadDigests digests;

  void Update(std::span<const char> bytes) {
    if (sha256) EVP_DigestUpdate(sha256->ctx, bytes.data(), bytes.size());
    if (md5) EVP_DigestUpdate(md5->ctx, bytes.data(), bytes.size());
  }
};

PayloadHasher::PayloadHasher(std::shared_ptr<const support::ReadStream> stream, std::int64_t offset,
                             std::int64_t length, bool sha256, bool md5)
    : state_(std::make_unique<State>()) {
  state_->stream = std::move(stream);
  state_->offset = offset;
  state_->length = length;
  if (sha256) {
    state_->sha256.emplace();
    EVP_DigestInit_ex(state_->sha256->ctx, EVP_sha256(), nullptr);
  }
  if (md5) {
    state_->md5.emplace();
    EVP_DigestInit_ex(state_->md5->ctx, EVP_md5(), nullptr);
  }
}

PayloadHasher::~PayloadHasher() = default;

// Hashes at most 1 MiB per call and returns false while some is left, so the caller can do other
// work in between: 2.5 MiB takes three calls. A length of 0 finishes on the first call.
core::Result<bool> PayloadHasher::Step() {
  State& s = *state_;
  constexpr std::int64_t kSlice = 1 << 20;
  const std::int64_t end = std::min(s.length, s.done + kSlice);
  if (s.done < end) {
    // A null stream will do only for a length of 0, which never gets here.
    const auto all = s.stream ? s.stream->Contiguous() : std::nullopt;
    if (all) {
      // Checks only as far as this step reaches, so a short stream fails in the step that would
      // pass its end.
      if (s.offset + end > static_cast<std::int64_t>(all->size())) {
        return core::Error("the stream holds " + std::to_string(all->size()) +
                           " bytes, short of the " + std::to_string(s.offset + s.length) +
                           " declared");
      }
      s.Update(all->subspan(static_cast<std::size_t>(s.offset + s.done),
                            static_cast<std::size_t>(end - s.done)));
      s.done = end;
    } else {
      if (s.buffer.empty()) s.buffer.resize(kChunkSize);
      while (s.done < end) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(kChunkSize), end - s.done));
        const auto span = std::span<char>(s.buffer.data(), n);
        if (auto st = ReadFully(*s.stream, s.offset + s.done, span, s.offset + s.length); !st)
          return st.error();
        s.Update(span);
        // Moves together with the hash, piece by piece, so no byte is hashed twice if a later read
        // fails.
        s.done += static_cast<std::int64_t>(n);
      }
    }
  }
  if (s.done < s.length) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (s.sha256) {
    EVP_DigestFinal_ex(s.sha256->ctx, digest, &size);
    s.digests.sha256Hex = sigv4::HexEncode(std::span<const unsigned char>(digest, size));
    // A finished context must not be finalised again: with it gone, a further Step returns true
    // and leaves the digests alone.
    s.sha256.reset();
  }
  if (s.md5) {
    EVP_DigestFinal_ex(s.md5->ctx, digest, &size);
    s.digests.md5Base64 = Base64(std::span<const unsigned char>(digest, size));
    s.md5.reset();
  }
  return true;
}

// Returns a copy. Before Step has returned true, and for a digest not asked for, the fields are
// still as they were created.
PayloadDigests PayloadHasher::Digests() const {
  return state_->digests;
}

std::unique_ptr<OutgoingBody> BytesBody(std::string bytes) {
  return std::make_unique<Bytes>(std::move(bytes));
}

std::unique_ptr<OutgoingBody> StreamBody(std::shared_ptr<const support::ReadStream> stream,
                                         std::int64_t offset, std::int64_t length) {
  return std::make_unique<Stream>(std::move(stream), offset, length);
}

std::unique_ptr<OutgoingBody> SignedChunkBody(std::shared_ptr<const support::ReadStream> stream,
                                              std::int64_t offset, std::int64_t length,
                                              sigv4::ChunkSigner signer) {
  return std::make_unique<SignedChunks>(std::move(stream), offset, length, std::move(signer));
}

}  // namespace storage
