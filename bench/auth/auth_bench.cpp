// Cost of the middleware per token: read the key variable, parse the PEM key (or, as on a
// server's loop, take the key kept for the same text), verify the RS256 signature and
// the claims. Compared with OpenSSL's bare verification of the same
// signature with a key parsed once, and with OpenSSL's generic PEM decoder that the
// middleware avoids. Goal: the whole check within 1.5x the bare verify on one thread,
// scaling across threads as the bare verify does. The check with cold caches is the
// figure to hold against the service's per-request cost (bench/front/run.sh): a tight
// loop keeps OpenSSL's tables in cache, which a server between two requests does not.

#include "auth/jwt_auth.hpp"
#include "auth/jwt_check.hpp"
#include "auth/key_memo.hpp"
#include "auth/pem.hpp"
#include "auth/rsa_key.hpp"
#include "testlib/fake_request.hpp"
#include "token_maker.hpp"

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace auth::testing {
namespace {

using testlib::FakeRequest;

struct Fixture {
  Pkey key = GenerateRsaKey(2048);
  std::string pem = SpkiPem(key.get());
  std::string token = MakeToken(
      key.get(), "RS256",
      R"({"id":"acct-7","iat":1700000000,"exp":)" + std::to_string(SystemSeconds() + 86400) + "}");
  std::string authorization = "Bearer " + token;
  Pkey parsed;  // the same key as OpenSSL decodes it, for the bare verify
  std::string signingInput = token.substr(0, token.rfind('.'));
  std::string signature;

  Fixture() {
    setenv("PUBLIC_ACCESS_SECRET_KEY", pem.c_str(), 1);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    parsed.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    // Re-sign the input directly so the bare verify checks the very same bytes.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
    EVP_DigestSign(ctx, nullptr, &size, nullptr, 0);
    signature.resize(size);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(signingInput.data()),
                   signingInput.size());
    EVP_MD_CTX_free(ctx);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// One middleware check per iteration. With a `memo` the key is kept between checks as a
// server's loop keeps it; without, it is parsed for each check, as off the loops. With
// `coldCaches`, the check runs as a server runs it: between two requests its
// connections, buffers and the kernel's network stack have pushed OpenSSL's code and
// tables out of the caches. Writing through a buffer larger than the per-core caches
// between checks (outside the timing) gives the check cold caches, as in the service.
void RunChecks(benchmark::State& state, KeyMemo* memo, bool coldCaches) {
  Fixture& f = Shared();
  std::vector<char> evict(coldCaches ? 8 << 20 : 0);
  char round = 0;
  for (auto _ : state) {
    if (coldCaches) {
      state.PauseTiming();
      std::fill(evict.begin(), evict.end(), ++round);
      benchmark::DoNotOptimize(evict.data());
    }
    FakeRequest request("/quiz/putImages");
    request.AddHeader("Authorization", f.authorization);
    if (coldCaches) state.ResumeTiming();
    core::Verdict verdict = CheckRequest(request, SystemSeconds, memo);
    if (!verdict.pass) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(verdict);
  }
}

void BM_WholeCheck(benchmark::State& state) {
  RunChecks(state, nullptr, false);
}
void BM_WholeCheckColdCaches(benchmark::State& state) {
  RunChecks(state, nullptr, true);
}
// Each thread keeps its own key, as each loop does.
void BM_WholeCheckKeptKey(benchmark::State& state) {
  KeyMemo memo;
  RunChecks(state, &memo, false);
}
void BM_WholeCheckKeptKeyColdCaches(benchmark::State& state) {
  KeyMemo memo;
  RunChecks(state, &memo, true);
}

// OpenSSL's RS256 verification of the fixture's signature, nothing else.
bool BareVerify(const Fixture& f, EVP_PKEY* key) {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, kSha256, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()),
                             f.signature.size(),
                             reinterpret_cast<const unsigned char*>(f.signingInput.data()),
                             f.signingInput.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

void BM_BareVerify(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    if (!BareVerify(f, f.parsed.get())) state.SkipWithError("signature refused");
  }
}

// The floor for any check that may not keep a key: OpenSSL's verify with a key made from
// (n, e) for each signature, no PEM, DER or JSON. A fresh key pays OpenSSL's Montgomery
// set-up for its modulus on first use, which the bare verify above pays only once.
void BM_BareVerifyNewKey(benchmark::State& state) {
  Fixture& f = Shared();
  std::string der = *FirstPemBlock(f.pem);
  RsaPublicNumbers numbers =
      *ParseRsaPublicKeyDer({reinterpret_cast<const uint8_t*>(der.data()), der.size()});
  for (auto _ : state) {
    EvpPkeyPtr key = NewRsaPublicKey(numbers);
    if (!key || !BareVerify(f, key.get())) state.SkipWithError("signature refused");
  }
}

void BM_KeyParse(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    EvpPkeyPtr key = LoadRsaPublicKey(f.pem);
    if (!key) state.SkipWithError("key refused");
  }
}

// What the middleware does not use: OpenSSL's generic decoder.
void BM_OpenSslPemDecoder(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    BIO* bio = BIO_new_mem_buf(f.pem.data(), static_cast<int>(f.pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) state.SkipWithError("key refused");
    EVP_PKEY_free(key);
  }
}

void Threads(benchmark::internal::Benchmark* b) {
  int all = static_cast<int>(std::thread::hardware_concurrency());
  b->Threads(1)->Threads(4);
  if (all > 4) b->Threads(all);
  b->UseRealTime();
}

BENCHMARK(BM_WholeCheck)->Apply(Threads);
BENCHMARK(BM_WholeCheckColdCaches)->Apply(Threads);
BENCHMARK(BM_WholeCheckKeptKey)->Apply(Threads);
BENCHMARK(BM_WholeCheckKeptKeyColdCaches)->Apply(Threads);
BENCHMARK(BM_BareVerify)->Apply(Threads);
BENCHMARK(BM_BareVerifyNewKey)->Apply(Threads);
BENCHMARK(BM_KeyParse)->Apply(Threads);
BENCHMARK(BM_OpenSslPemDecoder)->Apply(Threads);

}  // namespace
}  // namespace auth::testing

BENCHMARK_MAIN();
