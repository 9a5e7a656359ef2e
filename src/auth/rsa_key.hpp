#pragma once
// The RSA public key of PUBLIC_ACCESS_SECRET_KEY, decoded by our own bounded code and
// built into an OpenSSL key from its two numbers. OpenSSL's generic decoders cost about
// 400 microseconds a key and serialize across threads; the key is parsed on every
// request, so they stay off this path.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

namespace auth {

/// Big-endian magnitudes without leading zeros, pointing into the parsed bytes.
struct RsaPublicNumbers {
  std::span<const uint8_t> n;
  std::span<const uint8_t> e;
};

/// The key's numbers from DER bytes, trying in order: SubjectPublicKeyInfo, X.509
/// certificate (its subjectPublicKeyInfo; nothing else is examined), PKCS #1
/// RSAPublicKey. The first form that parses decides: an SPKI or certificate of another
/// kind of key (an EC key, say) fails rather than falling through.
std::optional<RsaPublicNumbers> ParseRsaPublicKeyDer(std::span<const uint8_t> der);

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const;
};
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

/// An OpenSSL public key from (n, e); null when OpenSSL refuses the numbers.
EvpPkeyPtr NewRsaPublicKey(const RsaPublicNumbers& numbers);

/// The first PEM block of `pemText` as an RSA public key, or null. The decoded bytes
/// live in `scratch` (a request's arena) only while the key is built.
EvpPkeyPtr LoadRsaPublicKey(std::string_view pemText,
                            std::pmr::memory_resource* scratch = std::pmr::get_default_resource());

}  // namespace auth
