#pragma once
// UTF-8 well-formedness: no overlong forms, no surrogates, nothing past U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace support {

/// The length of the well-formed multi-byte sequence that starts at text[i] (2 to 4),
/// or 0 when the bytes there are not one (an ASCII byte included). `code` receives the
/// decoded code point.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i, std::uint32_t& code);

/// True when all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace support
