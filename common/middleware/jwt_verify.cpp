#include "middleware/jwt_verify.hpp"

#include "middleware/base64.hpp"
#include "middleware/rsa_key.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <memory>

namespace middleware {
namespace {

struct Algorithm {
  std::string_view name;
  const char* digest;
  bool pss;
};

constexpr Algorithm kAlgorithms[] = {
    {"RS256", "SHA256", false}, {"RS384", "SHA384", false}, {"RS512", "SHA512", false},
    {"PS256", "SHA256", true},  {"PS384", "SHA384", true},  {"PS512", "SHA512", true},
};

const Algorithm* FindAlgorithm(std::string_view name) {
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Digests are fetched once per process: fetching takes a lock on OpenSSL's shared store.
const EVP_MD* Digest(const Algorithm& algorithm) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  std::string_view d = algorithm.digest;
  return d == "SHA256" ? sha256 : d == "SHA384" ? sha384 : sha512;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool VerifySignature(const Algorithm& algorithm, EVP_PKEY* key, std::string_view signingInput,
                     std::string_view signature) {
  const EVP_MD* md = Digest(algorithm);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!md || !ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return false;
  if (algorithm.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
                        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) <= 0 ||
                        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) <= 0)) {
    return false;
  }
  return EVP_DigestVerify(
             ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
}

// Decodes one segment and parses it as a JSON object whose memory comes from
// `resource` (constructed in place: assigning would copy it to the default heap).
std::optional<boost::json::value> ParseSegment(std::string_view segment,
                                               boost::json::monotonic_resource& resource) {
  std::string bytes;
  if (!DecodeBase64Url(segment, bytes)) return std::nullopt;
  boost::system::error_code ec;
  std::optional<boost::json::value> value(std::in_place, boost::json::parse(bytes, ec, &resource));
  if (ec || !value->is_object()) return std::nullopt;
  return value;
}

// A time claim: absent is fine, any non-number fails.
bool ReadTime(const boost::json::object& claims, std::string_view name,
              std::optional<double>& out) {
  const boost::json::value* v = claims.if_contains(name);
  if (!v) return true;
  if (!v->is_number()) return false;
  // Boost.JSON reads a number beyond double's range as infinity; such a number is not a
  // NumericDate, and an infinite expiry must not mean "valid forever".
  double seconds = v->to_number<double>();
  if (!std::isfinite(seconds)) return false;
  out = seconds;
  return true;
}

}  // namespace

double WholeSeconds(double numericDate) {
  return std::trunc(numericDate);
}

std::optional<VerifiedClaims> VerifyToken(std::string_view token, std::string_view keyPem,
                                          int64_t now) {
  size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view headerSegment = token.substr(0, dot1);
  std::string_view claimsSegment = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signatureSegment = token.substr(dot2 + 1);
  if (headerSegment.size() > kMaxTokenSegment || claimsSegment.size() > kMaxTokenSegment ||
      signatureSegment.size() > kMaxTokenSegment) {
    return std::nullopt;
  }

  unsigned char buffer[4096];
  boost::json::monotonic_resource resource(buffer, sizeof buffer);
  std::optional<boost::json::value> header = ParseSegment(headerSegment, resource);
  if (!header) return std::nullopt;
  std::optional<boost::json::value> claimsValue = ParseSegment(claimsSegment, resource);
  if (!claimsValue) return std::nullopt;
  // "crit" lists header extensions the verifier must understand (RFC 7515, 4.1.11); this
  // one understands none, so any such token is refused rather than half-understood.
  if (header->get_object().contains("crit")) return std::nullopt;
  const boost::json::value* alg = header->get_object().if_contains("alg");
  if (!alg || !alg->is_string()) return std::nullopt;
  const Algorithm* algorithm = FindAlgorithm(alg->get_string());
  if (!algorithm) return std::nullopt;

  std::string signature;
  if (!DecodeBase64Url(signatureSegment, signature)) return std::nullopt;

  EvpPkeyPtr key = LoadRsaPublicKey(keyPem);
  if (!key) return std::nullopt;
  if (!VerifySignature(*algorithm, key.get(), token.substr(0, dot2), signature)) {
    return std::nullopt;
  }

  const boost::json::object& claims = claimsValue->get_object();
  std::optional<double> exp, nbf;
  if (!ReadTime(claims, "exp", exp) || !ReadTime(claims, "nbf", nbf)) return std::nullopt;
  if (exp == 0.0) exp.reset();  // 0 means "no expiry", like an absent claim
  double current = static_cast<double>(now);
  if (exp && !(current < WholeSeconds(*exp))) return std::nullopt;
  if (nbf && current < WholeSeconds(*nbf)) return std::nullopt;

  VerifiedClaims verified;
  verified.exp = exp;
  if (const boost::json::value* id = claims.if_contains("id"); id && id->is_string()) {
    verified.id.emplace(id->get_string());
  }
  return verified;
}

}  // namespace middleware
