// The token verifier with one RSA key made at start-up. Raw input as a token must be
// refused (nobody but the harness holds the private key). Input as the header and claim
// set of a token the harness signs must be accepted exactly when an independent reading
// of the same rules finds no reason to refuse it, and the reason is printed when the two
// disagree.

#include "auth/jwt_verify.hpp"
#include "fuzz_check.hpp"
#include "token_maker.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {

using auth::testing::Pkey;

constexpr int64_t kNow = 1'700'000'000;

struct Key {
  Pkey pair = auth::testing::GenerateRsaKey(2048);
  std::string pem = auth::testing::SpkiPem(pair.get());
};

const Key& TheKey() {
  static const Key kKey;
  return kKey;
}

const char* const kAlgs[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};

// Why a token with these segments must be refused, or nothing when it must be accepted.
const char* Refusal(std::string_view header, std::string_view claims, std::string_view signedAlg,
                    std::size_t longest, bool tampered) {
  if (longest > auth::kMaxTokenSegment) return "a segment is too long";
  boost::system::error_code ec;
  const auto h = boost::json::parse(header, ec);
  if (ec || !h.is_object()) return "the header is not a JSON object";
  const auto c = boost::json::parse(claims, ec);
  if (ec || !c.is_object()) return "the claim set is not a JSON object";
  const auto* alg = h.get_object().if_contains("alg");
  if (!alg || !alg->is_string()) return "no algorithm";
  if (alg->get_string() != signedAlg) return "not signed with the header's algorithm";
  if (tampered) return "the signature does not match";
  double exp = 0, nbf = -std::numeric_limits<double>::infinity();
  for (auto [name, out] : {std::pair{"exp", &exp}, std::pair{"nbf", &nbf}}) {
    const auto* v = c.get_object().if_contains(name);
    if (!v) continue;
    if (!v->is_number()) return "a time claim is not a number";
    *out = v->to_number<double>();
    if (!std::isfinite(*out)) return "a time claim is not finite";
  }
  if (exp != 0 && !(static_cast<double>(kNow) < std::trunc(exp))) return "expired";
  if (static_cast<double>(kNow) < std::trunc(nbf)) return "not yet valid";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Key& key = TheKey();
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  if (mode % 2 == 0) {
    FUZZ_CHECK(!auth::VerifyToken(in.Rest(), key.pem, kNow), "an unsigned token was accepted");
    return 0;
  }
  const std::string header(in.Until('\n'));
  const std::string claims(in.Rest());
  // Signed by the header's algorithm when it names one, else by one the input picks.
  std::string_view alg = kAlgs[(mode >> 1) % 6];
  boost::system::error_code ec;
  const auto h = boost::json::parse(header, ec);
  if (!ec && h.is_object() && (mode & 0x80) == 0) {
    if (const auto* a = h.get_object().if_contains("alg"); a && a->is_string()) {
      for (const char* known : kAlgs)
        if (a->get_string() == known) alg = known;
    }
  }
  std::string token = auth::testing::SignToken(alg, header, claims, key.pair.get());
  const bool tampered = (mode & 0x40) != 0;
  if (tampered) token[token.size() - 2] = token[token.size() - 2] == 'A' ? 'B' : 'A';
  std::size_t longest = 0, from = 0;
  for (std::size_t at = 0; at <= token.size(); ++at) {
    if (at == token.size() || token[at] == '.') {
      longest = std::max(longest, at - from);
      from = at + 1;
    }
  }
  const char* why = Refusal(header, claims, alg, longest, tampered);
  const auto verified = auth::VerifyToken(token, key.pem, kNow);
  if (why && verified) std::fprintf(stderr, "should have been refused: %s\n", why);
  if (!why && !verified) std::fprintf(stderr, "refused, though no reason applies\n");
  FUZZ_CHECK((why == nullptr) == verified.has_value(), "the verifier's verdict differs");
  if (verified) {
    const auto parsed = boost::json::parse(claims);
    const auto& c = parsed.get_object();
    const auto* id = c.if_contains("id");
    FUZZ_CHECK(verified->id.has_value() == (id && id->is_string()), "the id claim was misread");
    if (verified->id) FUZZ_CHECK(*verified->id == id->get_string(), "the id claim was misread");
  }
  return 0;
}
