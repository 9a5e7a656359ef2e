#pragma once
// The chunked transfer coding of a request body, decoded from the bytes as they arrive.
// Size lines and trailer fields are bounded, so a line that never ends costs at most its
// limit before the request is refused; chunk extensions and trailer fields are checked
// for form and then dropped.

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

class ChunkedDecoder {
 public:
  static constexpr std::size_t kMaxLine = 4096;     ///< a chunk-size line, extensions and all
  static constexpr std::size_t kMaxTrailer = 4096;  ///< the trailer section in all

  struct Step {
    std::size_t consumed = 0;
    std::string_view data;  ///< chunk content, pointing into the input
  };

  /// Decodes from the front of `in`: how many bytes were used and at most one piece of
  /// content. Nothing consumed means the input ends inside a line: call again with more.
  /// After a failure, RefusalStatus says what to answer.
  core::Result<Step> Next(std::string_view in);
  /// The status that answers Next's failure: 400 for malformed framing, 431 for trailers
  /// past their limit.
  int RefusalStatus() const { return refusal_; }
  /// The content of the current chunk still to come: what its size line announced, less
  /// what Next has returned of it.
  std::uint64_t ChunkRemaining() const { return state_ == State::kData ? remaining_ : 0; }
  /// The last chunk and the trailer section were read; what follows is the next request.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  core::Status ParseSizeLine(std::string_view line);
  core::Status CheckTrailerLine(std::string_view line);
  core::Error TooLarge();

  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  std::size_t trailerBytes_ = 0;
  int refusal_ = 400;
};

}  // namespace http
