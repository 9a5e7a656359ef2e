// The middleware end to end on a fake request: every answer of its failure table, the
// admitted algorithms and key forms, the time and id claims, malformed tokens.

#include "auth/jwt_auth.hpp"
#include "auth/jwt_check.hpp"
#include "auth/key_memo.hpp"
#include "core/event_loops.hpp"
#include "testlib/fake_request.hpp"
#include "token_maker.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

namespace auth::testing {
namespace {

using testlib::FakeRequest;

// Environment variables belong to the whole process, so what one case or test sets is still there
// for the next. Tests that go through Expect get the variable set or unset before each row; tests
// that call the check directly set it themselves first.
constexpr const char* kKeyVariable = "PUBLIC_ACCESS_SECRET_KEY";

// The token with the lowest, unused bit of its last character set: the same bytes
// decode, but the encoding is not the canonical one. (An RSA-2048 signature leaves four
// unused bits.)
std::string WithTrailingBitSet(std::string token) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // A character's position in the alphabet is its six-bit value, so `| 1` moves to its odd
  // neighbour. With four unused zero bits the position is a multiple of 16: 'A' (0) becomes 'B'
  // (1), 'Q' (16) becomes 'R' (17). The token must end in a character of the alphabet; one ending
  // in '.' would make find return npos and the index run off the text.
  token.back() = kAlphabet[kAlphabet.find(token.back()) | 1];
  return token;
}

// One row of a table for Expect. Rows are filled in by position, so a new member has to go at the
// end, with a default, to leave the existing rows valid.
struct Case {
  std::string name;
  // Null sends no Authorization field; an empty string sends the field with an empty value. The
  // tables hold rows for both.
  std::optional<std::string> authorization;
  std::optional<std::string> keyPem;  ///< null: variable unset
  int status = 0;                     ///< 0: passed on
  std::string body;
  // The default is a path that needs a token, so only rows about exemption name another one.
  std::string path = "/quiz/putImages";
};

class JwtAuthTest : public ::testing::Test {
 protected:
  // The keys are made once for all tests of the suite. release() gives up the owning pointers, so
  // the raw statics own the keys until TearDownTestSuite frees them. key_ signs the tokens that
  // pem_ should verify; other_ signs tokens that pem_ should refuse.
  static void SetUpTestSuite() {
    key_ = GenerateRsaKey().release();
    other_ = GenerateRsaKey().release();
    pem_ = SpkiPem(key_);
  }
  static void TearDownTestSuite() {
    PkeyFree{}(key_);
    PkeyFree{}(other_);
  }

  static std::string Bearer(const std::string& token) { return "Bearer " + token; }

  // A claim set with "id" and exp `expIn` seconds from now, plus `extra` members.
  std::string Claims(int64_t expIn, const std::string& extra = "") const {
    // `extra` is pasted in before the closing brace, so it must be empty or start with a comma, as
    // in `,"nbf":5`. The expiry counts from now_, not from the moment of the call; `expIn` may be
    // zero or negative to give a token that has already expired.
    return "{\"id\":\"acct-7\",\"exp\":" + std::to_string(now_ + expIn) + extra + "}";
  }
  std::string Valid(const std::string& alg = "RS256") const {
    // The result is the whole field value with its scheme. Cases that need the bare token cut off
    // the seven characters of "Bearer " with substr(7).
    return Bearer(MakeToken(key_, alg, Claims(3600)));
  }

  // Runs every case through JWTAuth and checks its answer; an admitted request carries
  // the account id, a refused one no local value at all. The cases run twice: off the
  // loops, where each check parses the key, and then on a loop, whose memo keeps the key
  // and its verify operations from one check to the next.
  void Expect(const std::vector<Case>& cases) {
    {
      SCOPED_TRACE("off the loops");
      core::Middleware auth = JWTAuth();
      ExpectEach(cases, [&](FakeRequest& request) { return auth(request); });
    }
    SCOPED_TRACE("on a loop");
    // One loop only, so all rows meet the same memo and a key kept from one row is there for the
    // next. The loops are declared before the middleware built on them and are therefore destroyed
    // after it.
    core::EventLoops loops(1);
    core::Middleware auth = JWTAuth(loops.Loops());
    ExpectEach(cases, [&](FakeRequest& request) {
      // The coroutine reads its captures through the closure, a temporary that lives until this
      // return statement ends. That is long enough because Run gives back the verdict itself,
      // after the coroutine has finished.
      return loops.Run(
          [&]() -> boost::asio::awaitable<core::Verdict> { co_return auth(request); }());
    });
  }

  // The same assertions serve both passes; `check` alone decides where the middleware runs. It has
  // returned its verdict before the next row touches the variable, so no check overlaps a change
  // of the environment.
  template <class Check>
  void ExpectEach(const std::vector<Case>& cases, const Check& check) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Unset and empty are kept apart here, so the tables can show that both give the same 500
      // answer. The last argument of setenv makes it replace the value left by the row before.
      if (c.keyPem) {
        setenv(kKeyVariable, c.keyPem->c_str(), 1);
      } else {
        unsetenv(kKeyVariable);
      }
      FakeRequest request(c.path);
      if (c.authorization) request.AddHeader("Authorization", *c.authorization);
      core::Verdict verdict = check(request);
      // Status 0 in a row stands for admission, and an admitted verdict must itself have status 0
      // and the row's body, which is empty. The three comparisons therefore hold for admitted and
      // refused rows alike.
      EXPECT_EQ(verdict.pass, c.status == 0);
      EXPECT_EQ(verdict.status, c.status);
      EXPECT_EQ(verdict.body, c.body);
      if (c.status != 0) {
        EXPECT_EQ(request.LocalCount(), 0u);
      }
    }
  }

  static inline EVP_PKEY* key_ = nullptr;
  static inline EVP_PKEY* other_ = nullptr;
  static inline std::string pem_;
  // Read once for each test, when its fixture object is built. The middleware reads its own clock
  // later, so with a steady clock it sees now_ or more: an exp of now_ is already reached and an
  // nbf of now_ already valid.
  int64_t now_ = SystemSeconds();
};

// Rows that break two rules at once fix the order of the steps: exempt path, presence of the
// field, scheme, key, token. Without field and key the answer is 401 "no JWT found", so the field
// comes before the key; "Bearer not-a-token" without a key gives 500, so the key comes before the
// token. "Bearer " with its one space is the prefix, and a second space counts as part of the
// token.
TEST_F(JwtAuthTest, RequestStepsInOrder) {
  Expect({
      {"exempt path needs nothing", std::nullopt, std::nullopt, 0, "", "/quiz/logo"},
      {"exempt path ignores a bad token", "Bearer x", pem_, 0, "", "/quiz/logo"},
      {"trailing slash is not exempt", std::nullopt, pem_, 401, "no JWT found", "/quiz/logo/"},
      {"capitals are not exempt", std::nullopt, pem_, 401, "no JWT found", "/Quiz/Logo"},
      {"escaped path is not exempt", std::nullopt, pem_, 401, "no JWT found", "/quiz/l%6fgo"},
      {"no field", std::nullopt, pem_, 401, "no JWT found"},
      {"empty field", "", pem_, 401, "no JWT found"},
      {"no field, no key", std::nullopt, std::nullopt, 401, "no JWT found"},
      {"lower-case bearer", "bearer " + Valid().substr(7), pem_, 401,
       "invalid JWT Header: missing Bearer"},
      {"other scheme", "Basic dXNlcjpwYXNz", pem_, 401, "invalid JWT Header: missing Bearer"},
      {"no space", "Bearer", pem_, 401, "invalid JWT Header: missing Bearer"},
      {"two spaces", "Bearer  " + Valid().substr(7), pem_, 401, "invalid JWT"},
      {"key unset", Valid(), std::nullopt, 500, "public key not found"},
      {"key empty", Valid(), "", 500, "public key not found"},
      {"key checked before the token", "Bearer not-a-token", std::nullopt, 500,
       "public key not found"},
      {"empty token", "Bearer ", pem_, 401, "invalid JWT"},
      {"valid", Valid(), pem_, 0, ""},
  });
}

// SignToken signs with the algorithm in its first argument, while the header text is written out
// separately, so a row can make the two disagree. The last arguments are the HMAC secret and the
// PSS salt length. The HS256 row signs with the public key's text as the secret: a check that let
// the header choose HMAC over the key text would admit it. Salts of 0 and 100 bytes pass, so the
// salt length is not tied to the digest.
TEST_F(JwtAuthTest, AdmitsTheSixRsaAlgorithmsOnly) {
  Pkey hmacIssuer = GenerateRsaKey();  // any key: HMAC ignores it
  Expect({
      {"RS256", Valid("RS256"), pem_, 0, ""},
      {"RS384", Valid("RS384"), pem_, 0, ""},
      {"RS512", Valid("RS512"), pem_, 0, ""},
      {"PS256", Valid("PS256"), pem_, 0, ""},
      {"PS384", Valid("PS384"), pem_, 0, ""},
      {"PS512", Valid("PS512"), pem_, 0, ""},
      {"PSS without salt",
       Bearer(SignToken("PS256", R"({"alg":"PS256"})", Claims(3600), key_, {}, 0)), pem_, 0, ""},
      {"PSS with a long salt",
       Bearer(SignToken("PS512", R"({"alg":"PS512"})", Claims(3600), key_, {}, 100)), pem_, 0, ""},
      {"HS256 keyed with the public key text",
       Bearer(SignToken("HS256", R"({"alg":"HS256","typ":"JWT"})", Claims(3600), nullptr, pem_)),
       pem_, 401, "invalid JWT"},
      {"none with an empty signature",
       Bearer(SignToken("none", R"({"alg":"none"})", Claims(3600), nullptr)), pem_, 401,
       "invalid JWT"},
      {"signed by another key", Bearer(MakeToken(other_, "RS256", Claims(3600))), pem_, 401,
       "invalid JWT"},
      {"PSS signature named RS256",
       Bearer(SignToken("PS256", R"({"alg":"RS256"})", Claims(3600), key_)), pem_, 401,
       "invalid JWT"},
      {"RS256 signature named RS512",
       Bearer(SignToken("RS256", R"({"alg":"RS512"})", Claims(3600), key_)), pem_, 401,
       "invalid JWT"},
      {"alg in lower case", Bearer(SignToken("RS256", R"({"alg":"rs256"})", Claims(3600), key_)),
       pem_, 401, "invalid JWT"},
      {"alg missing", Bearer(SignToken("RS256", R"({"typ":"JWT"})", Claims(3600), key_)), pem_, 401,
       "invalid JWT"},
      {"alg not a string", Bearer(SignToken("RS256", R"({"alg":256})", Claims(3600), key_)), pem_,
       401, "invalid JWT"},
      {"other header members ignored",
       Bearer(SignToken("RS256", R"({"alg":"RS256","kid":"k1","x5t":"abc"})", Claims(3600), key_)),
       pem_, 0, ""},
      // No header extension is understood here, so a token that makes one critical is
      // refused, whatever "crit" holds.
      {"crit extension",
       Bearer(
           SignToken("RS256", R"({"alg":"RS256","crit":["exp2"],"exp2":1})", Claims(3600), key_)),
       pem_, 401, "invalid JWT"},
      {"crit naming a registered member",
       Bearer(
           SignToken("RS256", R"({"alg":"RS256","crit":["kid"],"kid":"k1"})", Claims(3600), key_)),
       pem_, 401, "invalid JWT"},
      {"crit empty", Bearer(SignToken("RS256", R"({"alg":"RS256","crit":[]})", Claims(3600), key_)),
       pem_, 401, "invalid JWT"},
      {"crit not an array",
       Bearer(SignToken("RS256", R"({"alg":"RS256","crit":"exp2"})", Claims(3600), key_)), pem_,
       401, "invalid JWT"},
  });
}

// The token stays the same and only the key text changes. Text that is present but gives no usable
// RSA key answers 401 "invalid JWT"; the 500 is kept for a variable that is unset or empty. The
// first complete block decides: a stray "-----BEGIN junk" without closing dashes is passed over,
// but a whole block of another key in front of the right one leads to a refusal.
TEST_F(JwtAuthTest, KeyForms) {
  Pkey ec = GenerateEcKey();
  std::string ecCertificate = CertificatePem(ec.get());
  Expect({
      {"SubjectPublicKeyInfo", Valid(), SpkiPem(key_), 0, ""},
      {"certificate", Valid(), CertificatePem(key_), 0, ""},
      {"PKCS #1", Valid(), Pkcs1Pem(key_), 0, ""},
      {"text before the block", Valid(), "issued by ops\r\n-----BEGIN junk\n" + pem_, 0, ""},
      {"label not examined", Valid(), "-----BEGIN WHATEVER-----" + pem_.substr(pem_.find('\n')), 0,
       ""},
      {"only the first block counts", Valid(), SpkiPem(other_) + pem_, 401, "invalid JWT"},
      {"EC key", Valid(), SpkiPem(ec.get()), 401, "invalid JWT"},
      {"EC certificate", Valid(), ecCertificate, 401, "invalid JWT"},
      {"no block", Valid(), "not a key at all", 401, "invalid JWT"},
      {"bare base64, no armour", Valid(),
       pem_.substr(pem_.find('\n') + 1, pem_.find("-----END") - pem_.find('\n') - 1), 401,
       "invalid JWT"},
      {"block cut short", Valid(), pem_.substr(0, pem_.size() / 2) + "\n-----END PUBLIC KEY-----",
       401, "invalid JWT"},
      {"no END line", Valid(), pem_.substr(0, pem_.find("-----END")), 401, "invalid JWT"},
  });
}

TEST_F(JwtAuthTest, TimeAndIdClaims) {
  // Every token made here carries a good RS256 signature by key_, so the claims alone decide the
  // answer.
  auto token = [&](const std::string& claims) { return Bearer(MakeToken(key_, "RS256", claims)); };
  // Kept as text so that rows can append to it: now + ".9" adds a fraction. In the digit-string
  // row an extra 9 makes the number far later than now, so that row is refused for being a string
  // and not for its time.
  std::string now = std::to_string(now_);
  // Margins count from now_, and the table is checked twice. The row with exp at now_ + 2 and a
  // fraction of .5 is cut to now_ + 2, so it is admitted only while the clock stands below that
  // second.
  Expect({
      {"iat ahead admitted", token(Claims(3600, ",\"iat\":" + std::to_string(now_ + 60))), pem_, 0,
       ""},
      {"nbf ahead refused", token(Claims(3600, ",\"nbf\":" + std::to_string(now_ + 60))), pem_, 401,
       "invalid JWT"},
      {"nbf this second admitted", token(Claims(3600, ",\"nbf\":" + now)), pem_, 0, ""},
      {"nbf fraction dropped", token(Claims(3600, ",\"nbf\":" + now + ".9")), pem_, 0, ""},
      {"nbf as a string", token(Claims(3600, ",\"nbf\":\"0\"")), pem_, 401, "invalid JWT"},
      {"exp this second", token(Claims(0)), pem_, 401, "invalid JWT"},
      {"exp past", token(Claims(-60)), pem_, 401, "invalid JWT"},
      {"exp fraction dropped", token(R"({"id":"a","exp":)" + now + ".99}"), pem_, 401,
       "invalid JWT"},
      {"exp as a double ahead", token(R"({"id":"a","exp":)" + std::to_string(now_ + 2) + ".5}"),
       pem_, 0, ""},
      {"exp in exponent form", token(R"({"id":"a","exp":1e12})"), pem_, 0, ""},
      {"exp beyond any integer", token(R"({"id":"a","exp":1e300})"), pem_, 0, ""},
      {"exp out of double's range", token(R"({"id":"a","exp":1e400})"), pem_, 401, "invalid JWT"},
      {"nbf out of double's range", token(Claims(3600, ",\"nbf\":-1e400")), pem_, 401,
       "invalid JWT"},
      {"exp negative", token(R"({"id":"a","exp":-5})"), pem_, 401, "invalid JWT"},
      {"exp as a string of digits", token(R"({"id":"a","exp":")" + now + "9\"}"), pem_, 401,
       "invalid JWT"},
      {"exp null", token(R"({"id":"a","exp":null})"), pem_, 401, "invalid JWT"},
      {"exp true", token(R"({"id":"a","exp":true})"), pem_, 401, "invalid JWT"},
      {"exp absent", token(R"({"id":"a"})"), pem_, 401, "no expiration time in JWT"},
      {"exp 0", token(R"({"id":"a","exp":0})"), pem_, 401, "no expiration time in JWT"},
      {"exp 0.0", token(R"({"id":"a","exp":0.0})"), pem_, 401, "no expiration time in JWT"},
      {"id a number", token(R"({"id":7,"exp":)" + std::to_string(now_ + 60) + "}"), pem_, 401,
       "missing id claim in JWT"},
      {"id empty", token(R"({"id":"","exp":)" + std::to_string(now_ + 60) + "}"), pem_, 401,
       "missing id claim in JWT"},
      {"id absent", token(R"({"sub":"a","exp":)" + std::to_string(now_ + 60) + "}"), pem_, 401,
       "missing id claim in JWT"},
      {"id null", token(R"({"id":null,"exp":)" + std::to_string(now_ + 60) + "}"), pem_, 401,
       "missing id claim in JWT"},
  });
}

// Most rows take one valid token apart and put it together again with a single change, so that
// change is what causes the refusal. Rows that need a bad header or claim set under a good
// signature sign it afresh through SignToken.
TEST_F(JwtAuthTest, MalformedTokens) {
  std::string valid = MakeToken(key_, "RS256", Claims(3600));
  size_t dot1 = valid.find('.'), dot2 = valid.rfind('.');
  std::string header = valid.substr(0, dot1);
  // The claims lie strictly between the two dots. With dots at 20 and 80 the segment starts at 21
  // and is 80 - 20 - 1 = 59 characters long.
  std::string claims = valid.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string signature = valid.substr(dot2 + 1);
  // Well-formed claims with an expiry far ahead: joined to the old signature, they can be refused
  // only because the signature covers other bytes.
  std::string otherClaims = Base64UrlEncode(R"({"id":"admin","exp":99999999999})");
  // 9000 letters plus 10 characters of JSON make 9010 bytes, or 12014 characters once encoded. The
  // row with 6000 letters is signed properly and must pass, so a lower size limit in the check
  // would show up there.
  std::string huge = Base64UrlEncode("{\"pad\":\"" + std::string(9000, 'a') + "\"}");
  Expect({
      {"two segments", Bearer(header + "." + claims), pem_, 401, "invalid JWT"},
      {"four segments", Bearer(valid + ".x"), pem_, 401, "invalid JWT"},
      {"padded header", Bearer(header + "=." + claims + "." + signature), pem_, 401, "invalid JWT"},
      {"padded signature", Bearer(valid + "=="), pem_, 401, "invalid JWT"},
      {"standard alphabet", Bearer(header + "." + claims + "+/." + signature), pem_, 401,
       "invalid JWT"},
      {"space inside", Bearer(header + ". " + claims + "." + signature), pem_, 401, "invalid JWT"},
      {"trailing bits set", Bearer(WithTrailingBitSet(valid)), pem_, 401, "invalid JWT"},
      {"claims swapped", Bearer(header + "." + otherClaims + "." + signature), pem_, 401,
       "invalid JWT"},
      {"signature dropped", Bearer(header + "." + claims + "."), pem_, 401, "invalid JWT"},
      {"header not JSON", Bearer(Base64UrlEncode("alg=RS256") + "." + claims + "." + signature),
       pem_, 401, "invalid JWT"},
      {"header an array", Bearer(SignToken("RS256", R"(["RS256"])", Claims(3600), key_)), pem_, 401,
       "invalid JWT"},
      {"claims an array", Bearer(SignToken("RS256", R"({"alg":"RS256"})", "[1]", key_)), pem_, 401,
       "invalid JWT"},
      {"claims with trailing bytes",
       Bearer(SignToken("RS256", R"({"alg":"RS256"})", Claims(3600) + "x", key_)), pem_, 401,
       "invalid JWT"},
      {"huge claim set", Bearer(header + "." + huge + "." + signature), pem_, 401, "invalid JWT"},
      {"claim set just within the limit",
       Bearer(
           MakeToken(key_, "RS256", Claims(3600, ",\"pad\":\"" + std::string(6000, 'a') + "\""))),
       CertificatePem(key_), 0, ""},
      {"huge signature", Bearer(header + "." + claims + "." + std::string(9000, 'A')), pem_, 401,
       "invalid JWT"},
  });
}

// The key variable is read for every check, and any change of its bytes (to a key of
// another size or form, to another key of the same size, to text that is no key, to
// nothing) decides the very next check, whether the key is parsed afresh (off the loops)
// or kept in the loop's memo between checks.
TEST_F(JwtAuthTest, KeyChangeTakesEffectOnTheNextCheck) {
  // Keys of 3072 and 1024 bits give signatures of 384 and 128 bytes, so switching between them
  // also changes the signature size the check has to deal with.
  Pkey large = GenerateRsaKey(3072);
  Pkey small = GenerateRsaKey(1024);
  std::string byKey = Valid("RS256");
  std::string byOther = Bearer(MakeToken(other_, "RS256", Claims(3600)));
  std::string byLarge = Bearer(MakeToken(large.get(), "PS512", Claims(3600)));
  std::string bySmall = Bearer(MakeToken(small.get(), "RS384", Claims(3600)));
  // The order of the rows matters: in the pass on a loop, each one meets whatever the memo kept
  // from the row before. The keys of equal size catch a memo that compares lengths only, and the
  // rows with an extra newline change the bytes but not the key. Returning to the first key after
  // a refusal, a non-key, an unset and an empty variable shows that none of these sticks.
  const std::vector<Case> cases = {
      {"first key", byKey, pem_, 0, ""},
      {"first key again", byKey, pem_, 0, ""},
      {"larger key: old token", byKey, SpkiPem(large.get()), 401, "invalid JWT"},
      {"larger key: its token", byLarge, SpkiPem(large.get()), 0, ""},
      {"smaller key, other form", bySmall, Pkcs1Pem(small.get()), 0, ""},
      {"smaller key: larger key's token", byLarge, Pkcs1Pem(small.get()), 401, "invalid JWT"},
      {"back to the first key", byKey, pem_, 0, ""},
      {"first key: larger key's token", byLarge, pem_, 401, "invalid JWT"},
      {"first key: another key's token", byOther, pem_, 401, "invalid JWT"},
      {"first key: its token after a refusal", byKey, pem_, 0, ""},
      {"another key of the same size: old token", byKey, SpkiPem(other_), 401, "invalid JWT"},
      {"another key of the same size: its token", byOther, SpkiPem(other_), 0, ""},
      {"first key, its text with a line more", byKey, pem_ + "\n", 0, ""},
      {"first key, its text with a line more: other token", byOther, pem_ + "\n", 401,
       "invalid JWT"},
      {"no key any more", byKey, "not a key", 401, "invalid JWT"},
      {"no key, again", byKey, "not a key", 401, "invalid JWT"},
      {"first key again after no key", byKey, pem_, 0, ""},
      {"variable unset", byKey, std::nullopt, 500, "public key not found"},
      {"first key after unset", byKey, pem_, 0, ""},
      {"variable empty", byKey, "", 500, "public key not found"},
      {"first key after empty", byKey, pem_, 0, ""},
  };
  Expect(cases);
}

// A request with a body is looked at twice: its head alone, before the body is read, and
// then the whole request. The variable is read at both, and a change of it between the
// two decides the second, whatever the first found; so does the clock.
TEST_F(JwtAuthTest, HeadVerdictDecidesNothingTheVariableOrClockChanged) {
  Pkey large = GenerateRsaKey(3072);
  const std::string byKey = Valid("RS256");
  const std::string byLarge = Bearer(MakeToken(large.get(), "PS512", Claims(3600)));
  // One row for two looks at the same request: the variable's value at each look and the status
  // expected from each. The body belongs to the second look.
  struct Change {
    std::string name;
    std::string authorization;
    std::optional<std::string> atHead, atEnd;  ///< the variable; null: unset
    int headStatus = 0, status = 0;            ///< 0: passed on
    std::string body;
  };
  // The rows go both ways. A head that passed can be refused at the end, and a head answered 401
  // or 500 can still be admitted once the right key is in place, so neither verdict may be carried
  // over.
  const std::vector<Change> changes = {
      {"unchanged", byKey, pem_, pem_, 0, 0, ""},
      {"same key, a line more", byKey, pem_, pem_ + "\n", 0, 0, ""},
      {"to another key", byKey, pem_, SpkiPem(other_), 0, 401, "invalid JWT"},
      {"to a larger key", byKey, pem_, SpkiPem(large.get()), 0, 401, "invalid JWT"},
      {"from a larger key to the token's", byKey, SpkiPem(large.get()), pem_, 401, 0, ""},
      {"larger key's token, to the first key", byLarge, SpkiPem(large.get()), pem_, 0, 401,
       "invalid JWT"},
      {"to text that is no key", byKey, pem_, "not a key", 0, 401, "invalid JWT"},
      {"unset", byKey, pem_, std::nullopt, 0, 500, "public key not found"},
      {"emptied", byKey, pem_, "", 0, 500, "public key not found"},
      {"set", byKey, std::nullopt, pem_, 500, 0, ""},
  };
  const auto setKey = [](const std::optional<std::string>& pem) {
    if (pem) {
      setenv(kKeyVariable, pem->c_str(), 1);
    } else {
      unsetenv(kKeyVariable);
    }
  };
  // `onLoop` receives the check as a callable and decides where it runs, so both passes below
  // share the table and the assertions.
  const auto run = [&](const core::Middleware& auth, const auto& onLoop) {
    for (const Change& c : changes) {
      SCOPED_TRACE(c.name);
      // One request object serves both looks, so anything the first look leaves on it is still
      // there for the second. A fresh request for each look would hide a verdict that was carried
      // over.
      FakeRequest request("/quiz/putImages");
      request.AddHeader("Authorization", c.authorization);
      setKey(c.atHead);
      core::Verdict head = onLoop([&] { return auth(request.SetHeadLook(true)); });
      EXPECT_EQ(head.status, c.headStatus);
      // The look at the head stores no local value even when it passes; the account id appears
      // only with the verdict on the whole request, as the last assertion of the loop checks.
      EXPECT_EQ(request.LocalCount(), 0u);
      setKey(c.atEnd);
      core::Verdict verdict = onLoop([&] { return auth(request.SetHeadLook(false)); });
      EXPECT_EQ(verdict.pass, c.status == 0);
      EXPECT_EQ(verdict.status, c.status);
      EXPECT_EQ(verdict.body, c.body);
      EXPECT_EQ(GetAccountId(request).second, c.status == 0);
    }
  };
  {
    SCOPED_TRACE("off the loops");
    run(JWTAuth(), [](const auto& check) { return check(); });
  }
  SCOPED_TRACE("on a loop");
  core::EventLoops loops(1);
  run(JWTAuth(loops.Loops()), [&](const auto& check) {
    return loops.Run([&]() -> boost::asio::awaitable<core::Verdict> { co_return check(); }());
  });
}

// The time claims are taken again at the check of the whole request, at its own time:
// a token the head's look admitted may have expired, or still not be valid, by then.
TEST_F(JwtAuthTest, HeadVerdictTimeClaimsCheckedAgain) {
  // CheckRequest is called directly here, without Expect to prepare the variable, and the key
  // stays the same for all rows: only the clock moves.
  setenv(kKeyVariable, pem_.c_str(), 1);
  struct Case {
    std::string name;
    std::string claims;
    // Each look takes up to two readings: the first decides whether the time claims hold, the
    // second whether exp was reached in the meantime.
    std::vector<int64_t> readings;  ///< the clock: the head's two readings, then the others
    int status = 0;
    std::string body;
  };
  // Claims(10) expires at now_ + 10. In the second look, readings of +9 and +9 pass; +10 at the
  // first reading gives "invalid JWT"; +9 and then +10 gives "expired JWT". In the last row the
  // clock steps back to one second before nbf, so a token the head admitted is not yet valid.
  const std::vector<Case> cases = {
      {"still valid", Claims(10), {now_, now_, now_ + 9, now_ + 9}, 0, ""},
      {"expired by the second look",
       Claims(10),
       {now_, now_, now_ + 10, now_ + 10},
       401,
       "invalid JWT"},
      {"expired between its two readings",
       Claims(10),
       {now_, now_, now_ + 9, now_ + 10},
       401,
       "expired JWT"},
      {"clock back before nbf",
       "{\"id\":\"acct-7\",\"exp\":" + std::to_string(now_ + 60) +
           ",\"nbf\":" + std::to_string(now_) + "}",
       {now_, now_, now_ - 1, now_ - 1},
       401,
       "invalid JWT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position is kept inside the closure, so the second look goes on with the third reading.
    // at() throws past the end, so a check that reads the clock more often than the row allows
    // fails the test instead of reading stray memory.
    SecondsClock clock = [readings = c.readings, i = size_t{0}]() mutable {
      return readings.at(i++);
    };
    FakeRequest request("/quiz/putImages");
    request.AddHeader("Authorization", Bearer(MakeToken(key_, "RS256", c.claims)));
    // The head has to pass first, or the second answer would say nothing about the claims being
    // checked again.
    ASSERT_TRUE(CheckRequest(request.SetHeadLook(true), clock).pass);
    core::Verdict verdict = CheckRequest(request.SetHeadLook(false), clock);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.body, c.body);
  }
}

// The memo hands back the key it holds for the very bytes it parsed, whatever holds
// them, and parses any other text, even one a byte longer that holds the same key.
TEST_F(JwtAuthTest, KeyMemoKeepsTheKeyOfTheSameBytesOnly) {
  std::pmr::memory_resource* heap = std::pmr::get_default_resource();
  KeyMemo memo;
  // The memo keeps ownership of the keys it returns; the test frees none of them.
  EVP_PKEY* first = memo.Key(pem_, heap);
  ASSERT_NE(first, nullptr);
  // A copy of the text lies at another address, so getting the same pointer back shows that the
  // memo compares bytes and not where they are stored.
  EXPECT_EQ(memo.Key(std::string(pem_), heap), first);
  // From here on `first` is not used again: a new text replaces the key in the memo, and the
  // earlier pointer must not be relied on.
  EVP_PKEY* longer = memo.Key(pem_ + "\n", heap);
  ASSERT_NE(longer, nullptr);
  // EVP_PKEY_eq returns 1 for equal keys. Its other results, 0 and negative values, are not
  // success, hence the comparison with 1 rather than a test for non-zero.
  EXPECT_EQ(EVP_PKEY_eq(longer, key_), 1);
  // Asked twice, so that both the first failed parse and a repeat with the same bytes must give
  // null, never the key held before.
  EXPECT_EQ(memo.Key("not a key", heap), nullptr);
  EXPECT_EQ(memo.Key("not a key", heap), nullptr);
  EVP_PKEY* other = memo.Key(SpkiPem(other_), heap);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(other, other_), 1);
  // Only the key's value is compared, not its address: after other texts the memo may have parsed
  // this one anew.
  EXPECT_EQ(EVP_PKEY_eq(memo.Key(pem_, heap), key_), 1);
}

// The answer "expired JWT" needs the second clock reading to reach exp after the first
// let the token through.
TEST_F(JwtAuthTest, ExpiryReachedBetweenClockReadings) {
  setenv(kKeyVariable, pem_.c_str(), 1);
  // exp is now_ + 10. The first reading, now_ + 9, is still before it and lets the token through;
  // the second equals it, and reaching exp is enough to count as expired.
  std::vector<int64_t> readings = {now_ + 9, now_ + 10};
  // The closure refers to `readings`, so the vector has to outlive the clock.
  SecondsClock clock = [&readings, i = size_t{0}]() mutable { return readings.at(i++); };
  FakeRequest request("/quiz/customization");
  request.AddHeader("authorization", Bearer(MakeToken(key_, "PS384", Claims(10))));
  core::Verdict verdict = CheckRequest(request, clock);
  EXPECT_EQ(verdict.status, 401);
  EXPECT_EQ(verdict.body, "expired JWT");
}

TEST_F(JwtAuthTest, GetAccountId) {
  setenv(kKeyVariable, pem_.c_str(), 1);
  FakeRequest admitted("/quiz/putImages");
  // The field name is in capitals here and in lower case in the test before: the lookup ignores
  // its case.
  admitted.AddHeader("AUTHORIZATION", Valid("PS512"));
  ASSERT_TRUE(JWTAuth()(admitted).pass);
  EXPECT_EQ(GetAccountId(admitted), std::make_pair(std::string("acct-7"), true));

  // An exempt request passes without any token being read, so there is no account id. A handler
  // must look at the flag, since the pass alone does not prove an account.
  FakeRequest exempt("/quiz/logo");
  ASSERT_TRUE(JWTAuth()(exempt).pass);
  EXPECT_EQ(GetAccountId(exempt), std::make_pair(std::string(), false));

  FakeRequest notText("/quiz/putImages");
  // A value under "id" counts only if it is a std::string; any other type is answered like a
  // missing one.
  notText.SetLocal("id", 42);
  EXPECT_EQ(GetAccountId(notText), std::make_pair(std::string(), false));

  FakeRequest charPointer("/quiz/putImages");
  charPointer.SetLocal("id", "acct-7");  // a const char*, not text
  EXPECT_EQ(GetAccountId(charPointer), std::make_pair(std::string(), false));

  FakeRequest firstWins("/quiz/putImages");
  // With two values stored under one name, the earlier one is read back, so a later SetLocal
  // cannot change the account.
  firstWins.SetLocal("id", std::string("first"));
  firstWins.SetLocal("id", std::string("second"));
  EXPECT_EQ(GetAccountId(firstWins), std::make_pair(std::string("first"), true));
}

}  // namespace
}  // namespace auth::testing
