#include "middleware/base64.hpp"

#include <array>
#include <cstdint>

namespace middleware {
namespace {

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(char c62, char c63) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}

constexpr Table kUrlTable = MakeTable('-', '_');
constexpr Table kStdTable = MakeTable('+', '/');

// Decodes a run of alphabet characters without padding. With `strictTail`, the bits left
// over after the last whole byte must be zero.
bool DecodeSextets(std::string_view in, const Table& table, bool strictTail, std::string& out) {
  out.clear();
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int8_t v = table[c];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (strictTail && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

bool IsPemSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool DecodeBase64Url(std::string_view in, std::string& out) {
  return DecodeSextets(in, kUrlTable, /*strictTail=*/true, out);
}

bool DecodePemBase64(std::string_view in, std::string& out) {
  std::string packed;
  packed.reserve(in.size());
  for (char c : in) {
    if (!IsPemSpace(c)) packed.push_back(c);
  }
  if (packed.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < packed.size() && packed[packed.size() - 1 - pad] == '=') ++pad;
  packed.resize(packed.size() - pad);
  // A third "=" (or one in the middle) is not in the alphabet and fails below.
  return DecodeSextets(packed, kStdTable, /*strictTail=*/false, out);
}

}  // namespace middleware
