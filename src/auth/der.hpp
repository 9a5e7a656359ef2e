#pragma once
// A minimal DER reader: enough to walk the few fixed structures that carry an RSA
// public key. Only definite lengths and one-byte tags; every length is checked against
// the bytes that remain, so no read goes past the input. The reader never recurses:
// callers descend by making a reader over an element's contents.

#include <cstdint>
#include <span>

namespace auth {

namespace der {
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectId = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kContext0 = 0xa0;  ///< [0] constructed, e.g. a certificate's version.
}  // namespace der

struct DerElement {
  uint8_t tag = 0;
  std::span<const uint8_t> contents;  ///< The value bytes.
  std::span<const uint8_t> whole;     ///< Tag, length and value bytes.
};

class DerReader {
 public:
  explicit DerReader(std::span<const uint8_t> data) : rest_(data) {}

  /// Reads the next element; false (and nothing consumed) when the bytes do not hold one.
  bool Next(DerElement& element);
  /// Reads the next element only when its tag is `tag`.
  bool Next(uint8_t tag, DerElement& element);
  /// Reads the next element's contents only when its tag is `tag`.
  bool Next(uint8_t tag, std::span<const uint8_t>& contents);
  /// True when the next element has tag `tag` (no bounds check of its length).
  bool PeekTag(uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }
  bool Empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

/// The magnitude of a non-negative DER INTEGER, without the sign octet. Fails on an
/// empty, negative or not minimally encoded integer.
bool UnsignedInteger(std::span<const uint8_t> contents, std::span<const uint8_t>& magnitude);

}  // namespace auth
