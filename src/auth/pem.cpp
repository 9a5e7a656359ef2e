/*
 * Scans text for BEGIN markers and hands what lies between one and the next END marker to the
 * base64 decoder, until a body decodes. Both public overloads share this one templated search,
 * differing only in the string type they fill.
 */
#include "auth/pem.hpp"

#include "auth/base64.hpp"

namespace auth {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Position just past the closing dashes of a "-----BEGIN x-----" / "-----END x-----" line
// whose marker starts at `at`, or npos when the line has no closing dashes.
size_t PastMarkerLine(std::string_view text, size_t at, size_t markerSize) {
  // For "-----BEGIN A-----" at 0, the label starts at 11, the dashes at 12, and the result is 17.
  size_t labelStart = at + markerSize;
  size_t close = text.find(kDashes, labelStart);
  if (close == std::string_view::npos) return close;
  // The dashes found may belong to a later line, which would not close this marker.
  if (text.substr(labelStart, close - labelStart).find('\n') != std::string_view::npos) {
    return std::string_view::npos;
  }
  return close + kDashes.size();
}

template <class String>
bool FindFirstBlock(std::string_view text, String& bytes) {
  for (size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + kBegin.size())) {
    size_t bodyStart = PastMarkerLine(text, at, kBegin.size());
    if (bodyStart == std::string_view::npos) continue;
    size_t endAt = text.find(kEnd, bodyStart);
    // Later BEGIN markers have bodies starting further on, so they would find no END either.
    if (endAt == std::string_view::npos) return false;
    if (PastMarkerLine(text, endAt, kEnd.size()) == std::string_view::npos) continue;
    if (DecodePemBase64(text.substr(bodyStart, endAt - bodyStart), bytes)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> FirstPemBlock(std::string_view text) {
  std::string bytes;
  if (!FindFirstBlock(text, bytes)) return std::nullopt;
  return bytes;
}

bool FirstPemBlock(std::string_view text, std::pmr::string& bytes) {
  return FindFirstBlock(text, bytes);
}

}  // namespace auth
