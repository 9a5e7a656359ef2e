#include "auth/jwt_verify.hpp"

#include "auth/base64.hpp"
#include "auth/key_memo.hpp"
#include "auth/rsa_key.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <memory>
#include <memory_resource>

namespace auth {
namespace {

enum DigestIndex { kSha256, kSha384, kSha512 };

struct Algorithm {
  std::string_view name;
  DigestIndex digest;
  bool pss;
};

constexpr Algorithm kAlgorithms[KeyMemo::kVerifierSlots] = {
    {"RS256", kSha256, false}, {"RS384", kSha384, false}, {"RS512", kSha512, false},
    {"PS256", kSha256, true},  {"PS384", kSha384, true},  {"PS512", kSha512, true},
};

const Algorithm* FindAlgorithm(std::string_view name) {
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// OpenSSL's names of the digests, as the signature's parameters name them.
constexpr const char* kDigestNames[] = {"SHA256", "SHA384", "SHA512"};

// Fetched once per process: a fetch by name searches OpenSSL's provider tables under
// a lock, and a digest context initialised with a fetched digest looks nothing up.
const EVP_MD* Digest(DigestIndex index) {
  static EVP_MD* const kDigests[] = {
      EVP_MD_fetch(nullptr, kDigestNames[kSha256], nullptr),
      EVP_MD_fetch(nullptr, kDigestNames[kSha384], nullptr),
      EVP_MD_fetch(nullptr, kDigestNames[kSha512], nullptr),
  };
  return kDigests[index];
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One digest context per thread, reinitialised for every token (a context is not safe
// to share, and making one per token costs allocations).
EVP_MD_CTX* HashContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

bool Hash(const EVP_MD* md, std::string_view input, unsigned char* out, unsigned int& size) {
  EVP_MD_CTX* ctx = HashContext();
  return md && ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, input.data(), input.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, out, &size) == 1;
}

// A verify operation of `algorithm` with `key`, taking a digest (the signing input is
// hashed in the thread's digest context, so the operation needs no digest context of its
// own); null when OpenSSL refuses. It may verify any number of signatures in turn.
EvpPkeyCtxPtr NewVerifier(const Algorithm& algorithm, EVP_PKEY* key) {
  // OSSL_PARAM takes non-const text; these are only read.
  auto text = [](const char* value) { return const_cast<char*>(value); };
  char* digestName = text(kDigestNames[algorithm.digest]);
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(
      OSSL_SIGNATURE_PARAM_PAD_MODE,
      text(algorithm.pss ? OSSL_PKEY_RSA_PAD_MODE_PSS : OSSL_PKEY_RSA_PAD_MODE_PKCSV15), 0);
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, digestName, 0);
  if (algorithm.pss) {
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, digestName, 0);
    // Taken from the signature: any salt length verifies.
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN,
                                            text(OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO), 0);
  }
  *p = OSSL_PARAM_construct_end();

  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init_ex(ctx.get(), params) != 1) return nullptr;
  return ctx;
}

// Most of the cost left is OpenSSL's: the exponentiation, and, for a key not taken from
// a memo, the verify operation's set-up, the key building and the Montgomery set-up
// that every fresh key pays.
bool VerifySignature(const Algorithm& algorithm, EVP_PKEY_CTX* verifier,
                     std::string_view signingInput, std::string_view signature) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (!Hash(Digest(algorithm.digest), signingInput, digest, digestSize)) return false;
  return EVP_PKEY_verify(verifier, reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), digest, digestSize) == 1;
}

// Decodes one segment into `scratch` and parses it as a JSON object whose memory comes
// from `resource` (constructed in place: assigning would copy it to the default heap).
std::optional<boost::json::value> ParseSegment(std::string_view segment,
                                               std::pmr::memory_resource* scratch,
                                               boost::json::monotonic_resource& resource) {
  std::pmr::string bytes(scratch);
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

bool TimeClaimsHold(const VerifiedClaims& claims, int64_t now) {
  const auto current = static_cast<double>(now);
  if (claims.exp && !(current < WholeSeconds(*claims.exp))) return false;
  return !claims.nbf || current >= WholeSeconds(*claims.nbf);
}

std::optional<VerifiedClaims> VerifyToken(std::string_view token, std::string_view keyPem,
                                          int64_t now, KeyMemo* memo) {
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

  // The token's decoded bytes, the key's DER and the parsed JSON live in these
  // stack buffers for a usual token and key; only a bigger one reaches the heap.
  std::array<std::byte, 8192> scratchBuffer;
  std::pmr::monotonic_buffer_resource scratch(scratchBuffer.data(), scratchBuffer.size());
  unsigned char jsonBuffer[4096];
  boost::json::monotonic_resource resource(jsonBuffer, sizeof jsonBuffer);
  std::optional<boost::json::value> header = ParseSegment(headerSegment, &scratch, resource);
  if (!header) return std::nullopt;
  std::optional<boost::json::value> claimsValue = ParseSegment(claimsSegment, &scratch, resource);
  if (!claimsValue) return std::nullopt;
  // "crit" lists header extensions the verifier must understand (RFC 7515, 4.1.11); this
  // one understands none, so any such token is refused rather than half-understood.
  if (header->get_object().contains("crit")) return std::nullopt;
  const boost::json::value* alg = header->get_object().if_contains("alg");
  if (!alg || !alg->is_string()) return std::nullopt;
  const Algorithm* algorithm = FindAlgorithm(alg->get_string());
  if (!algorithm) return std::nullopt;

  std::pmr::string signature(&scratch);
  if (!DecodeBase64Url(signatureSegment, signature)) return std::nullopt;

  EvpPkeyPtr fresh;
  EVP_PKEY* key = nullptr;
  if (memo) {
    key = memo->Key(keyPem, &scratch);
  } else {
    fresh = LoadRsaPublicKey(keyPem, &scratch);
    key = fresh.get();
  }
  if (!key) return std::nullopt;
  EvpPkeyCtxPtr freshVerifier;
  EVP_PKEY_CTX* verifier = nullptr;
  if (memo) {
    EvpPkeyCtxPtr& kept = memo->Verifier(static_cast<std::size_t>(algorithm - kAlgorithms));
    if (!kept) kept = NewVerifier(*algorithm, key);
    verifier = kept.get();
  } else {
    freshVerifier = NewVerifier(*algorithm, key);
    verifier = freshVerifier.get();
  }
  if (!verifier || !VerifySignature(*algorithm, verifier, token.substr(0, dot2), signature)) {
    return std::nullopt;
  }

  const boost::json::object& claims = claimsValue->get_object();
  VerifiedClaims verified;
  if (!ReadTime(claims, "exp", verified.exp) || !ReadTime(claims, "nbf", verified.nbf)) {
    return std::nullopt;
  }
  if (verified.exp == 0.0) verified.exp.reset();  // 0 means "no expiry", like an absent claim
  if (!TimeClaimsHold(verified, now)) return std::nullopt;
  if (const boost::json::value* id = claims.if_contains("id"); id && id->is_string()) {
    verified.id.emplace(id->get_string());
  }
  return verified;
}

}  // namespace auth
