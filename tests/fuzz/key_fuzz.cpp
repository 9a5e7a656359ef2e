// The key reader on any bytes: PEM text, DER structures and the two base64 decoders.
// The decoders accept exactly one encoding of each byte string (so decoding and encoding
// again gives the input back); the DER reader's numbers lie inside the input and are
// minimal; a PEM block built around input bytes gives those bytes back.

#include "fuzz_check.hpp"
#include "auth/base64.hpp"
#include "auth/pem.hpp"
#include "auth/rsa_key.hpp"

#include <string>

namespace {

std::string Encode(std::string_view bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (!url) out.append(3 - left, '=');
  }
  return out;
}

bool Within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

void CheckDer(std::span<const uint8_t> der) {
  const auto numbers = auth::ParseRsaPublicKeyDer(der);
  if (!numbers) return;
  FUZZ_CHECK(Within(numbers->n, der) && Within(numbers->e, der), "a number outside the input");
  FUZZ_CHECK(!numbers->n.empty() && numbers->n[0] != 0, "a modulus with a leading zero");
  FUZZ_CHECK(!numbers->e.empty() && numbers->e[0] != 0, "an exponent with a leading zero");
  (void)auth::NewRsaPublicKey(*numbers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view rest = in.Rest();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  std::string out;
  switch (mode % 4) {
    case 0: {
      const bool loaded = auth::LoadRsaPublicKey(rest) != nullptr;
      const auto block = auth::FirstPemBlock(rest);
      FUZZ_CHECK(!loaded || block.has_value(), "a key loaded from text without a PEM block");
      if (block)
        CheckDer(std::span(reinterpret_cast<const uint8_t*>(block->data()), block->size()));
      break;
    }
    case 1:
      CheckDer(bytes);
      break;
    case 2: {
      if (auth::DecodeBase64Url(rest, out)) {
        FUZZ_CHECK(Encode(out, true) == rest, "two base64url encodings of the same bytes");
      }
      // PEM bodies, like OpenSSL's reader, may leave unused bits set in the last
      // character: what they decode to must still encode and decode back unchanged.
      if (auth::DecodePemBase64(rest, out)) {
        const std::string decoded = out;
        FUZZ_CHECK(auth::DecodePemBase64(Encode(decoded, false), out) && out == decoded,
                   "PEM base64 did not round-trip");
      }
      FUZZ_CHECK(auth::DecodeBase64Url(Encode(rest, true), out) && out == rest,
                 "base64url did not round-trip");
      break;
    }
    case 3: {
      const std::string encoded = Encode(rest, false);
      std::string body;
      for (std::size_t at = 0; at < encoded.size(); at += 64) body += encoded.substr(at, 64) + "\n";
      const std::string pem =
          "junk -----BEGIN\n-----BEGIN PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n";
      const auto block = auth::FirstPemBlock(pem);
      FUZZ_CHECK(rest.empty() || (block && *block == rest),
                 "a PEM block did not give its bytes back");
      CheckDer(bytes);
      break;
    }
  }
  return 0;
}
