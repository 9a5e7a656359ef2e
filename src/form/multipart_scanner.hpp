#pragma once
// MultipartScanner: the multipart/form-data grammar, fed the body in pieces of any size.
// It keeps nothing of the content: it tells its Sink where parts begin and end and hands
// over part content as views into the bytes it was given, so the caller decides where
// content lives (and copies it at most once). Bytes it cannot judge yet (a possible
// delimiter at the end of a piece, an unfinished part header) are left unconsumed and
// must be presented again, followed by the next bytes.

#include "core/error.hpp"
#include "form/limits.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace form {

struct PartHeader {
  bool ignored = true;  ///< not form-data, or without a name: the content is skipped
  bool isFile = false;  ///< a non-empty filename parameter
  std::string name;
  std::string filename;  ///< the parameter's last path element
  std::string contentType;
};

struct MultipartLimits {
  std::size_t maxParts = kMaxParts;
  std::size_t maxHeaderBytes = kMaxPartHeaderBytes;    ///< one part's header block
  std::size_t maxHeaderFields = kMaxPartHeaderFields;  ///< one part's header lines
};

class MultipartScanner {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual core::Status OnPartBegin(PartHeader header) = 0;
    /// A piece of the current part's content; it points into the scanned bytes.
    virtual core::Status OnPartData(std::string_view data) = 0;
    virtual core::Status OnPartEnd() = 0;
  };

  static constexpr std::size_t kMaxBoundary = 70;

  /// `boundary` must be valid (see ValidBoundary).
  MultipartScanner(std::string_view boundary, MultipartLimits limits);

  /// Scans `in`; returns how many of its bytes were consumed. `eof` says no byte follows.
  core::Result<std::size_t> Scan(std::string_view in, bool eof, Sink& sink);
  /// The closing delimiter was seen.
  bool Finished() const { return state_ == State::kEpilogue; }

  static bool ValidBoundary(std::string_view boundary);

 private:
  enum class State { kStart, kPreamble, kHeaders, kData, kEpilogue };
  enum class Delimiter { kNeedMore, kNot, kNext, kClose, kMalformed };
  Delimiter Classify(std::string_view in, std::size_t& pos) const;
  core::Result<PartHeader> ParseHeaderBlock(std::string_view block) const;

  std::string delimiter_;  // "\r\n--" boundary
  MultipartLimits limits_;
  State state_ = State::kStart;
  std::size_t parts_ = 0;
};

}  // namespace form
