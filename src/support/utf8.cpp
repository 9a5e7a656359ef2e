/*
 * Decodes one multi-byte sequence at a time; IsValidUtf8 steps over ASCII itself and stops at the
 * first sequence of length 0.
 */
#include "support/utf8.hpp"

namespace support {

// `i` must be below text.size(), and `code` may hold a partial value after a return of 0.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i, std::uint32_t& code) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, code = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800; ED A0 80 decodes to the surrogate
  // 0xD800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

bool IsValidUtf8(std::string_view text) {
  std::uint32_t code;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(text, i, code);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace support
