#include "auth/der.hpp"

namespace auth {

bool DerReader::Next(DerElement& element) {
  if (rest_.size() < 2) return false;
  uint8_t tag = rest_[0];
  if ((tag & 0x1f) == 0x1f) return false;  // high tag numbers never occur in our structures
  size_t header = 2;
  size_t length = rest_[1];
  if (length & 0x80) {
    size_t octets = length & 0x7f;
    // 0x80 is the indefinite form, which DER forbids; four octets cover any key or
    // certificate we could be handed.
    if (octets == 0 || octets > 4 || rest_.size() < 2 + octets) return false;
    if (rest_[2] == 0) return false;  // not the shortest form
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | rest_[2 + i];
    if (length < 0x80) return false;  // would have fit the short form
    header += octets;
  }
  if (length > rest_.size() - header) return false;
  element.tag = tag;
  element.contents = rest_.subspan(header, length);
  element.whole = rest_.first(header + length);
  rest_ = rest_.subspan(header + length);
  return true;
}

bool DerReader::Next(uint8_t tag, DerElement& element) {
  if (!PeekTag(tag)) return false;
  return Next(element);
}

bool DerReader::Next(uint8_t tag, std::span<const uint8_t>& contents) {
  DerElement element;
  if (!Next(tag, element)) return false;
  contents = element.contents;
  return true;
}

bool UnsignedInteger(std::span<const uint8_t> contents, std::span<const uint8_t>& magnitude) {
  if (contents.empty() || (contents[0] & 0x80)) return false;
  if (contents.size() > 1 && contents[0] == 0) {
    if ((contents[1] & 0x80) == 0) return false;  // a redundant leading zero
    contents = contents.subspan(1);
  }
  magnitude = contents;
  return true;
}

}  // namespace auth
