#include "auth/jwt_auth.hpp"

#include "auth/jwt_check.hpp"
#include "auth/jwt_verify.hpp"
#include "auth/key_memo.hpp"
#include "auth/rsa_key.hpp"
#include "core/per_loop.hpp"

#include <any>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace auth {
namespace {

constexpr std::string_view kExemptPath = "/quiz/logo";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kAccountIdKey = "id";

core::Verdict Unauthorized(std::string body) {
  return core::Verdict::Answer(401, std::move(body));
}

// During a rotation the next key verifies the tokens of an issuer that already signs
// with it. Tried only after the current key failed, so that without it the answers,
// and the work done per token, stay what they were.
std::optional<VerifiedClaims> VerifyWithNextKey(std::string_view token, int64_t now) {
  const char* nextPem = std::getenv(kNextPublicKeyVariable);
  if (!nextPem || !*nextPem) return std::nullopt;
  return VerifyToken(token, nextPem, now);
}

// What the look at a request's head found: the token verified against the key text then
// in the variable. The check of the whole request reuses the signature's verdict only for
// these very bytes, and takes the time claims again at its own time; anything else (the
// variable changed, another token, the time claims no longer hold) is checked afresh.
struct HeadVerdict {
  std::string keyPem;
  std::string token;
  VerifiedClaims claims;
};

void NoteHeadVerdict(core::HttpRequest& request, std::string_view keyPem, std::string_view token,
                     const VerifiedClaims& claims) {
  std::any* note = request.MiddlewareNote();
  if (!note) return;
  *note = HeadVerdict{std::string(keyPem), std::string(token), claims};
}

std::optional<VerifiedClaims> ReusedHeadVerdict(core::HttpRequest& request, std::string_view keyPem,
                                                std::string_view token, int64_t now) {
  std::any* note = request.MiddlewareNote();
  const HeadVerdict* head = note ? std::any_cast<HeadVerdict>(note) : nullptr;
  if (!head || head->keyPem != keyPem || head->token != token) return std::nullopt;
  if (!TimeClaimsHold(head->claims, now)) return std::nullopt;
  return head->claims;
}

}  // namespace

int64_t SystemSeconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

// The answers are the whole report: nothing here is logged, least of all the token.
core::Verdict CheckRequest(core::HttpRequest& request, const SecondsClock& clock, KeyMemo* memo) {
  if (request.Path() == kExemptPath) return core::Verdict::Pass();

  std::optional<std::string_view> authorization = request.Header("Authorization");
  if (!authorization || authorization->empty()) return Unauthorized("no JWT found");
  if (!authorization->starts_with(kBearer)) {
    return Unauthorized("invalid JWT Header: missing Bearer");
  }
  std::string_view token = authorization->substr(kBearer.size());

  // Read on every request, so that a change of the variable decides the next check; only
  // the parsing of the very same bytes may be skipped (the memo).
  const char* keyPem = std::getenv(kPublicKeyVariable);
  if (!keyPem || !*keyPem) return core::Verdict::Answer(500, "public key not found");

  const int64_t now = clock();
  std::optional<VerifiedClaims> claims;
  if (!request.IsHeadLook()) claims = ReusedHeadVerdict(request, keyPem, token, now);
  if (!claims) {
    claims = VerifyToken(token, keyPem, now, memo);
    if (claims && request.IsHeadLook()) NoteHeadVerdict(request, keyPem, token, *claims);
  }
  if (!claims) claims = VerifyWithNextKey(token, now);
  if (!claims) return Unauthorized("invalid JWT");
  if (!claims->exp) return Unauthorized("no expiration time in JWT");
  if (static_cast<double>(clock()) >= WholeSeconds(*claims->exp)) {
    return Unauthorized("expired JWT");
  }
  if (!claims->id || claims->id->empty()) return Unauthorized("missing id claim in JWT");

  request.AddLogField("account", *claims->id);
  request.SetLocal(std::string(kAccountIdKey), std::move(*claims->id));
  return core::Verdict::Pass();
}

core::Middleware JWTAuth(const core::Loops& loops) {
  auto memos = std::make_shared<core::PerLoop<KeyMemo>>(loops);
  return [memos](core::HttpRequest& request) {
    return CheckRequest(request, SystemSeconds, memos->Local());
  };
}

PublicKeyState CheckPublicKey() {
  const char* keyPem = std::getenv(kPublicKeyVariable);
  if (!keyPem || !*keyPem) return PublicKeyState::kAbsent;
  return LoadRsaPublicKey(keyPem) ? PublicKeyState::kUsable : PublicKeyState::kUnparsable;
}

std::pair<std::string, bool> GetAccountId(const core::HttpRequest& request) {
  const std::any* value = request.Local(kAccountIdKey);
  if (!value) return {"", false};
  if (const std::string* text = std::any_cast<std::string>(value)) return {*text, true};
  return {"", false};
}

}  // namespace auth
