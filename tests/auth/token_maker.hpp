#pragma once
// Keys, PEM texts and signed tokens made with OpenSSL for the middleware's tests and
// benchmark, so no key material is committed.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace auth::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey GenerateRsaKey(int bits = 2048);
Pkey GenerateEcKey();

/// "-----BEGIN PUBLIC KEY-----" (SubjectPublicKeyInfo).
std::string SpkiPem(EVP_PKEY* key);
/// "-----BEGIN RSA PUBLIC KEY-----" (PKCS #1).
std::string Pkcs1Pem(EVP_PKEY* key);
/// "-----BEGIN CERTIFICATE-----": a self-signed certificate of `key`.
std::string CertificatePem(EVP_PKEY* key);

std::string Base64UrlEncode(std::string_view bytes);

/// A compact token with the given header and claim set (JSON texts), signed with the
/// RSA private `key` by `alg` (RS256/384/512, PS256/384/512; `pssSaltLength` -1 means
/// the digest's length), or by HMAC-SHA-2 with `secret` when `alg` is HS256/384/512.
/// An unknown `alg` gets an empty signature.
std::string SignToken(std::string_view alg, std::string_view headerJson,
                      std::string_view claimsJson, EVP_PKEY* key, std::string_view secret = {},
                      int pssSaltLength = -1);

/// A token with header {"alg":alg,"typ":"JWT"} signed by `key`.
std::string MakeToken(EVP_PKEY* key, std::string_view alg, std::string_view claimsJson);

}  // namespace auth::testing
