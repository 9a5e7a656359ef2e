/*
 * Makes test inputs with OpenSSL: fresh keys, their public halves as PEM text in three forms, and
 * compact signed tokens. The PEM writers fill a memory BIO and copy it out through BioText.
 * SignToken joins the base64url header and claims with a dot, signs that text through RsaSign or
 * HmacSign by the prefix of alg, and appends the encoded signature. Calls wrapped in Check throw
 * when they fail, so a test stops where its input could not be made.
 */
#include "token_maker.hpp"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace auth::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// data points into the BIO's own buffer, so the text is copied here, before the caller's BIO is
// freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Reads what follows a two-letter prefix, so alg needs at least two characters; the prefix tests
// in SignToken see to that. PS384 gives SHA-384, and other digits give null.
const EVP_MD* DigestOf(std::string_view alg) {
  std::string_view bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

std::string RsaSign(EVP_PKEY* key, std::string_view alg, std::string_view input, int saltLength) {
  const EVP_MD* md = DigestOf(alg);
  Check(md != nullptr, "digest");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Check(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1, "sign init");
  if (alg.starts_with("PS")) {
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0, "pss");
    Check(EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) > 0, "mgf1");
    // A negative saltLength means the digest's length, 32 octets for PS256; 0 or more is taken as
    // the length itself, so a test can make a token with an unusual salt.
    Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(
              pctx, saltLength < 0 ? RSA_PSS_SALTLEN_DIGEST : saltLength) > 0,
          "salt");
  }
  size_t size = 0;
  auto data = reinterpret_cast<const unsigned char*>(input.data());
  // With a null buffer the call only reports the largest size a signature may have. The second
  // call writes it and sets size to the real length, to which sig is then cut.
  Check(EVP_DigestSign(ctx, nullptr, &size, data, input.size()) == 1, "sign size");
  std::string sig(size, '\0');
  Check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size, data,
                       input.size()) == 1,
        "sign");
  EVP_MD_CTX_free(ctx);
  sig.resize(size);
  return sig;
}

std::string HmacSign(std::string_view alg, std::string_view secret, std::string_view input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  Check(HMAC(DigestOf(alg), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), out,
             &size) != nullptr,
        "hmac");
  return std::string(reinterpret_cast<char*>(out), size);
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

Pkey GenerateRsaKey(int bits) {
  Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Check(key != nullptr, "rsa keygen");
  return key;
}

Pkey GenerateEcKey() {
  Pkey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "ec keygen");
  return key;
}

std::string SpkiPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PUBKEY(bio.get(), key) == 1, "write pubkey");
  return BioText(bio.get());
}

std::string Pkcs1Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
  // The constructor can return a context that holds no encoder at all, so the count is checked as
  // well as the pointer.
  Check(ctx != nullptr && OSSL_ENCODER_CTX_get_num_encoders(ctx) > 0, "pkcs1 encoder");
  Check(OSSL_ENCODER_to_bio(ctx, bio.get()) == 1, "pkcs1 encode");
  OSSL_ENCODER_CTX_free(ctx);
  return BioText(bio.get());
}

std::string CertificatePem(EVP_PKEY* key) {
  X509* cert = X509_new();
  Check(cert != nullptr, "x509 new");
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // Already expired: the middleware does not examine a certificate's validity.
  X509_gmtime_adj(X509_getm_notAfter(cert), -60);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("token issuer"), -1, -1, 0);
  // The issuer is copied from the finished subject, and signing comes last because the signature
  // covers the fields set before it.
  X509_set_issuer_name(cert, name);
  Check(X509_set_pubkey(cert, key) == 1, "x509 pubkey");
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "x509 sign");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write x509");
  X509_free(cert);
  return BioText(bio.get());
}

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // The loop leaves 0, 2 or 4 bits. For "f" (01100110) it emits 25, which is Z, and keeps 10;
  // shifted to 100000 that is 32, which is g, so the result is Zg with no padding.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

std::string SignToken(std::string_view alg, std::string_view headerJson,
                      std::string_view claimsJson, EVP_PKEY* key, std::string_view secret,
                      int pssSaltLength) {
  std::string input = Base64UrlEncode(headerJson) + "." + Base64UrlEncode(claimsJson);
  std::string signature;
  // headerJson is not compared with alg, so a test can sign a token whose header names another
  // algorithm. Only this branch uses key.
  if (alg.starts_with("RS") || alg.starts_with("PS")) {
    signature = RsaSign(key, alg, input, pssSaltLength);
  } else if (alg.starts_with("HS")) {
    signature = HmacSign(alg, secret, input);
  }
  return input + "." + Base64UrlEncode(signature);
}

std::string MakeToken(EVP_PKEY* key, std::string_view alg, std::string_view claimsJson) {
  // alg is pasted in without JSON escaping, so it must hold no quote or backslash.
  std::string header = "{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}";
  return SignToken(alg, header, claimsJson, key);
}

}  // namespace auth::testing
