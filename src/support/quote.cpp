/*
 * Builds the quoted text byte by byte; a tab becomes \x09, while bytes from 0x80 up pass through
 * unchanged.
 */
#include "support/quote.hpp"

namespace support {

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that high bytes do not compare as below 0x20.
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7f) {
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

}  // namespace support
