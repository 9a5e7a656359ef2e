#include "auth/rsa_key.hpp"

#include "auth/der.hpp"
#include "auth/pem.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <bit>

namespace auth {
namespace {

// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::array<uint8_t, 9> kRsaEncryptionOid = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                                      0x0d, 0x01, 0x01, 0x01};
// OpenSSL verifies with moduli of at most 16384 bits and exponents of at most 64 bits
// for large moduli; bigger numbers can only fail later, so refuse them here.
constexpr size_t kMaxModulusBytes = 16384 / 8;
constexpr size_t kMaxExponentBytes = 8;

enum class Form { kNotThisForm, kRefused, kParsed };

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
bool ParsePkcs1(std::span<const uint8_t> der, RsaPublicNumbers& out) {
  DerReader top(der);
  std::span<const uint8_t> body, n, e;
  if (!top.Next(der::kSequence, body) || !top.Empty()) return false;
  DerReader fields(body);
  if (!fields.Next(der::kInteger, n) || !fields.Next(der::kInteger, e) || !fields.Empty()) {
    return false;
  }
  if (!UnsignedInteger(n, out.n) || !UnsignedInteger(e, out.e)) return false;
  if (out.n.size() > kMaxModulusBytes || out.e.size() > kMaxExponentBytes) return false;
  // Zero modulus; exponent 0 or 1, with which anyone could forge a signature.
  if (out.n.size() == 1 && out.n[0] == 0) return false;
  if (out.e.size() == 1 && out.e[0] <= 1) return false;
  return true;
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm SEQUENCE { OID, params ANY OPTIONAL },
//                                     subjectPublicKey BIT STRING }
Form ParseSpki(std::span<const uint8_t> der, RsaPublicNumbers& out) {
  DerReader top(der);
  std::span<const uint8_t> body, algorithm, bits, oid;
  if (!top.Next(der::kSequence, body) || !top.Empty()) return Form::kNotThisForm;
  DerReader fields(body);
  if (!fields.Next(der::kSequence, algorithm) || !fields.Next(der::kBitString, bits) ||
      !fields.Empty()) {
    return Form::kNotThisForm;
  }
  DerReader algorithmFields(algorithm);
  if (!algorithmFields.Next(der::kObjectId, oid)) return Form::kNotThisForm;
  if (!SameBytes(oid, kRsaEncryptionOid)) return Form::kRefused;
  // The BIT STRING's first octet counts its unused bits: a DER-encoded key has none.
  if (bits.empty() || bits[0] != 0) return Form::kRefused;
  return ParsePkcs1(bits.subspan(1), out) ? Form::kParsed : Form::kRefused;
}

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
// TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
//                               validity, subject, subjectPublicKeyInfo, ... }
Form ParseCertificate(std::span<const uint8_t> der, RsaPublicNumbers& out) {
  DerReader top(der);
  std::span<const uint8_t> body, tbs, skipped;
  if (!top.Next(der::kSequence, body) || !top.Empty()) return Form::kNotThisForm;
  DerReader certificate(body);
  if (!certificate.Next(der::kSequence, tbs) || !certificate.Next(der::kSequence, skipped) ||
      !certificate.Next(der::kBitString, skipped) || !certificate.Empty()) {
    return Form::kNotThisForm;
  }
  DerReader fields(tbs);
  if (fields.PeekTag(der::kContext0) && !fields.Next(der::kContext0, skipped)) {
    return Form::kNotThisForm;
  }
  if (!fields.Next(der::kInteger, skipped)) return Form::kNotThisForm;
  for (int i = 0; i < 4; ++i) {  // signature, issuer, validity, subject
    if (!fields.Next(der::kSequence, skipped)) return Form::kNotThisForm;
  }
  DerElement spki;
  if (!fields.Next(der::kSequence, spki)) return Form::kNotThisForm;
  return ParseSpki(spki.whole, out) == Form::kParsed ? Form::kParsed : Form::kRefused;
}

}  // namespace

std::optional<RsaPublicNumbers> ParseRsaPublicKeyDer(std::span<const uint8_t> der) {
  RsaPublicNumbers numbers;
  for (auto parse : {ParseSpki, ParseCertificate}) {
    switch (parse(der, numbers)) {
      case Form::kParsed:
        return numbers;
      case Form::kRefused:
        return std::nullopt;
      case Form::kNotThisForm:
        break;
    }
  }
  if (ParsePkcs1(der, numbers)) return numbers;
  return std::nullopt;
}

void EvpPkeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

void EvpPkeyCtxFree::operator()(EVP_PKEY_CTX* ctx) const {
  EVP_PKEY_CTX_free(ctx);
}

namespace {

// OSSL_PARAM carries big numbers as unsigned integers in the machine's byte order.
void ToNative(std::span<const uint8_t> bigEndian, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::reverse_copy(bigEndian.begin(), bigEndian.end(), out);
  } else {
    std::copy(bigEndian.begin(), bigEndian.end(), out);
  }
}

// A context that builds RSA keys from numbers, one per thread (a context is not safe
// to share). It holds OpenSSL's RSA key management, not a key: making it per request
// would cost a fetch under OpenSSL's global lock each time.
EVP_PKEY_CTX* KeyBuilder() {
  thread_local EvpPkeyCtxPtr ctx = [] {
    EvpPkeyCtxPtr c(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (c && EVP_PKEY_fromdata_init(c.get()) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}

}  // namespace

EvpPkeyPtr NewRsaPublicKey(const RsaPublicNumbers& numbers) {
  if (numbers.n.size() > kMaxModulusBytes || numbers.e.size() > kMaxExponentBytes) return nullptr;
  std::array<uint8_t, kMaxModulusBytes> n;
  std::array<uint8_t, kMaxExponentBytes> e;
  ToNative(numbers.n, n.data());
  ToNative(numbers.e, e.data());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N, n.data(), numbers.n.size()),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E, e.data(), numbers.e.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = KeyBuilder();
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return EvpPkeyPtr(key);
}

EvpPkeyPtr LoadRsaPublicKey(std::string_view pemText, std::pmr::memory_resource* scratch) {
  std::pmr::string der(scratch);
  if (!FirstPemBlock(pemText, der)) return nullptr;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size());
  std::optional<RsaPublicNumbers> numbers = ParseRsaPublicKeyDer(bytes);
  if (!numbers) return nullptr;
  return NewRsaPublicKey(*numbers);
}

}  // namespace auth
