#pragma once
// The content type an image or a font is stored with, told by its leading bytes alone:
// never by its name or the type its form part declared, both of which the uploader
// chooses. Only types a browser renders as an image or loads as a font are ever named;
// anything else (HTML, SVG, text, a file too short to tell) is application/octet-stream,
// so that a bucket served to browsers cannot be made to host a page.

#include <cstddef>
#include <span>
#include <string_view>

namespace storage {

/// The type of every object whose content is not told apart.
inline constexpr std::string_view kObjectContentType = "application/octet-stream";
inline constexpr std::string_view kStyleContentType = "text/css; charset=utf-8";
inline constexpr std::string_view kScriptContentType = "text/javascript; charset=utf-8";

/// How many leading bytes SniffContentType looks at, at most; fewer are enough for a
/// short file (which then matches only signatures that fit in it).
inline constexpr std::size_t kSniffBytes = 64;

/// The image or font type `leading` (the content's first bytes, possibly all of it)
/// starts like, else kObjectContentType.
std::string_view SniffContentType(std::span<const char> leading);

}  // namespace storage
