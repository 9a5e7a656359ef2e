#include "auth/base64.hpp"

#include <array>
#include <cstdint>

namespace auth {
namespace {

using Table = std::array<int8_t, 256>;

constexpr int8_t kInvalid = -1;
constexpr int8_t kSpace = -2;  // skipped in PEM bodies, invalid in tokens

constexpr Table MakeTable(char c62, char c63, bool spaces) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  if (spaces) {
    for (char c : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = kSpace;
  }
  return t;
}

constexpr Table kUrlTable = MakeTable('-', '_', false);
constexpr Table kPemTable = MakeTable('+', '/', true);

// Decodes the alphabet characters of `in` (skipping kSpace entries) into `out`, and
// counts them in `sextets`. The output is sized once, up front: the request path runs
// this on every token and key, into strings of a per-request arena that never frees.
template <class String>
bool DecodeSextets(std::string_view in, const Table& table, String& out, size_t& sextets,
                   uint32_t& tailBits) {
  out.resize(in.size() / 4 * 3 + 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  uint32_t acc = 0;
  size_t count = 0;
  for (unsigned char c : in) {
    int8_t v = table[c];
    if (v < 0) {
      if (v == kSpace) continue;
      return false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if ((++count & 3) == 0) {
      *dst++ = static_cast<unsigned char>(acc >> 16);
      *dst++ = static_cast<unsigned char>(acc >> 8);
      *dst++ = static_cast<unsigned char>(acc);
      acc = 0;
    }
  }
  switch (count & 3) {
    case 1:
      return false;  // no encoding ends in a single character
    case 2:
      *dst++ = static_cast<unsigned char>(acc >> 4);
      tailBits = acc & 0xf;
      break;
    case 3:
      *dst++ = static_cast<unsigned char>(acc >> 10);
      *dst++ = static_cast<unsigned char>(acc >> 2);
      tailBits = acc & 0x3;
      break;
    default:
      tailBits = 0;
  }
  out.resize(static_cast<size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  sextets = count;
  return true;
}

template <class String>
bool DecodeUrl(std::string_view in, String& out) {
  size_t sextets = 0;
  uint32_t tailBits = 0;
  return DecodeSextets(in, kUrlTable, out, sextets, tailBits) && tailBits == 0;
}

template <class String>
bool DecodePem(std::string_view in, String& out) {
  // Up to two "=" close the body, with only spaces after them.
  size_t end = in.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  size_t pad = 0;
  while (pad < 2 && end > 0 && in[end - 1] == '=') {
    --end;
    ++pad;
  }
  size_t sextets = 0;
  uint32_t tailBits = 0;
  if (!DecodeSextets(in.substr(0, end), kPemTable, out, sextets, tailBits)) return false;
  return (sextets + pad) % 4 == 0;
}

}  // namespace

bool DecodeBase64Url(std::string_view in, std::string& out) {
  return DecodeUrl(in, out);
}
bool DecodeBase64Url(std::string_view in, std::pmr::string& out) {
  return DecodeUrl(in, out);
}
bool DecodePemBase64(std::string_view in, std::string& out) {
  return DecodePem(in, out);
}
bool DecodePemBase64(std::string_view in, std::pmr::string& out) {
  return DecodePem(in, out);
}

}  // namespace auth
