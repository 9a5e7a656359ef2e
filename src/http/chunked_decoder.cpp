/*
 * Decodes a chunked body one step per call. Next moves from a size line to the chunk's data, over
 * the line break after it and back to the next size line; a size of zero leads to the trailer
 * lines and, at the blank line, to the end. The caller drops the consumed bytes before calling
 * again, since the position is kept only as state and counters.
 */
#include "http/chunked_decoder.hpp"

#include <algorithm>

namespace http {
namespace {

core::Error Malformed(std::string_view why) {
  return core::Error(std::string(why));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Visible ASCII, blanks and bytes above 0x7f: what a field value or extension may hold.
bool IsTextChar(char c) {
  // Where char is signed, bytes above 0x7f are negative and would fail the comparison without this
  // cast.
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || u == '\t' || (u > 0x20 && u != 0x7f);
}

}  // namespace

core::Error ChunkedDecoder::TooLarge() {
  refusal_ = 431;
  return core::Error("Request Header Fields Too Large");
}

core::Status ChunkedDecoder::ParseSizeLine(std::string_view line) {
  std::size_t i = 0;
  std::uint64_t size = 0;
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
    // A bit among the top four would be lost in the multiplication: sixteen digits "f" still fit,
    // a seventeenth is refused.
    if (size >> 60) return Malformed("bad chunk size");
    size = size * 16 + static_cast<std::uint64_t>(HexValue(line[i]));
  }
  if (i == 0) return Malformed("bad chunk size");
  auto ext = line.substr(i);
  while (!ext.empty() && (ext.front() == ' ' || ext.front() == '\t')) ext.remove_prefix(1);
  // "5;x" and "5 ;x" pass, "5 x" does not.
  if (!ext.empty() && (ext.front() != ';' || !std::all_of(ext.begin(), ext.end(), IsTextChar)))
    return Malformed("bad chunk extension");
  remaining_ = size;
  state_ = size == 0 ? State::kTrailer : State::kData;
  return core::Ok();
}

core::Status ChunkedDecoder::CheckTrailerLine(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos ||
      !std::all_of(line.begin(), line.begin() + colon, IsTokenChar) ||
      !std::all_of(line.begin() + colon + 1, line.end(), IsTextChar))
    return Malformed("bad trailer field");
  return core::Ok();
}

core::Result<ChunkedDecoder::Step> ChunkedDecoder::Next(std::string_view in) {
  switch (state_) {
    case State::kData: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      remaining_ -= n;
      // A data state has at least one byte to come, because ParseSizeLine sends a size of zero to
      // the trailer.
      if (remaining_ == 0) state_ = State::kDataEnd;
      return Step{n, in.substr(0, n)};
    }
    case State::kDataEnd:
      if (in.size() < 2) return Step{};
      if (in.substr(0, 2) != "\r\n") return Malformed("bad chunk");
      state_ = State::kSize;
      return Step{2, {}};
    // Consuming nothing means the end here, not short input; Done tells the two apart.
    case State::kDone:
      return Step{};
    case State::kSize:
    case State::kTrailer:
      break;
  }
  const bool trailer = state_ == State::kTrailer;
  // The blank line that ends the trailer section is not counted against it.
  const std::size_t limit = trailer ? kMaxTrailer + 2 - trailerBytes_ : kMaxLine;
  // A size line may wait at 4096 bytes without a line feed and is refused at 4097. For trailers
  // trailerBytes_ never passes kMaxTrailer here, so the limit is at least 2, enough for the
  // closing blank line.
  const auto lf = in.substr(0, limit + 1).find('\n');
  if (lf == std::string_view::npos) {
    if (in.size() <= limit) return Step{};
    if (trailer) return TooLarge();
    return Malformed("chunk size line too long");
  }
  if (lf == 0 || in[lf - 1] != '\r') return Malformed(trailer ? "bad trailer field" : "bad chunk");
  const auto line = in.substr(0, lf - 1);
  if (!trailer) {
    if (auto st = ParseSizeLine(line); !st) return st.error();
  } else if (line.empty()) {
    state_ = State::kDone;
  } else {
    if (auto st = CheckTrailerLine(line); !st) return st.error();
    // Line ends count too: "A: b" adds 6.
    trailerBytes_ += lf + 1;
    if (trailerBytes_ > kMaxTrailer) return TooLarge();
  }
  return Step{lf + 1, {}};
}

}  // namespace http
