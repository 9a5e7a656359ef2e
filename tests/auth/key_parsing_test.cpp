// The bounded decoders under the middleware: base64 of both kinds, PEM blocks, and the
// DER walk that finds an RSA key's numbers.

#include "auth/base64.hpp"
#include "auth/der.hpp"
#include "auth/pem.hpp"
#include "auth/rsa_key.hpp"
#include "token_maker.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

namespace auth::testing {
namespace {

// The span points into s and copies nothing, so s must outlive it. Temporary strings passed
// further down live until the end of their full expression, which covers the parse call.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A missing block records a failure and yields an empty string instead of ending the test. The
// refusal cases would pass on an empty string, but the failure recorded here still turns the test
// red.
std::string Der(const std::string& pem) {
  std::optional<std::string> der = FirstPemBlock(pem);
  EXPECT_TRUE(der.has_value());
  return der.value_or("");
}

struct DecodeCase {
  std::string in;
  std::optional<std::string> out;  ///< null: refused
};

void ExpectDecodes(bool (*decode)(std::string_view, std::string&),
                   const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    bool ok = decode(c.in, out);
    EXPECT_EQ(ok, c.out.has_value());
    // What a refusing decoder leaves in out is not examined.
    if (c.out && ok) {
      EXPECT_EQ(out, *c.out);
    }
  }
}

TEST(Base64Url, DecodesCanonicalUnpaddedTextOnly) {
  // Zh holds the bits 011001 100001: the first eight give 'f', just as in Zg, and the left-over
  // 0001 is not zero. Refusing it leaves one spelling for each value. The case with a NUL passes
  // its length 4, since the plain constructor would stop at the NUL.
  std::vector<DecodeCase> cases = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"-_-_", "\xfb\xff\xbf"},
      {"Zg==", std::nullopt},   // padding
      {"Zh", std::nullopt},     // trailing bits set
      {"Zm9", std::nullopt},    // trailing bits set
      {"Z", std::nullopt},      // no encoding has 4k+1 characters
      {"+/+/", std::nullopt},   // standard alphabet
      {"Zm 9v", std::nullopt},  // space
      {"Zm9v\n", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
      {"Zm9v\xc3\xa9", std::nullopt},
  };
  ExpectDecodes(DecodeBase64Url, cases);
}

TEST(PemBase64, SkipsLineBreaksAndAcceptsPaddingAtTheEndOnly) {
  std::vector<DecodeCase> cases = {
      {"Zm9v", "foo"},
      {"Zm9v\r\nYg==\n", "foob"},
      {" Zm 9v\tYmE= ", "fooba"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"-_-_", std::nullopt},
      {"Zm9v*", std::nullopt},
  };
  ExpectDecodes(DecodePemBase64, cases);
}

TEST(Pem, FindsTheFirstWellFormedBlock) {
  // The label after END is not matched against the one after BEGIN, and a block that does not
  // decode does not end the search: with *bad* in block X, the answer is bar from block Y.
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"-----BEGIN X-----\nZm9v\n-----END X-----\n", "foo"},
      {"notes\n-----BEGIN X-----\nZm9v\n-----END Y-----", "foo"},
      {"-----BEGIN A-----\nZm9v\n-----END A-----\n-----BEGIN B-----\nYmFy\n-----END B-----", "foo"},
      {"-----BEGIN broken\n-----BEGIN X-----\nZm9v\n-----END X-----", "foo"},
      {"-----BEGIN X-----\n*bad*\n-----END X-----\n-----BEGIN Y-----\nYmFy\n-----END Y-----",
       "bar"},
      {"-----BEGIN X-----\nZm9v\n", std::nullopt},
      {"-----BEGIN X-----\nZm9v\n-----END X", std::nullopt},
      {"Zm9v", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FirstPemBlock(c.text), c.bytes);
  }
}

TEST(DerReader, RefusesLengthsThatDerForbidsOrTheBytesCannotHold) {
  // A first length octet below 0x80 is the length itself; otherwise its low bits count the length
  // octets that follow, so 0x81 0x80 means 128. DER wants the shortest form, hence 0x81 0x01 is
  // refused. The huge case claims 4294967295 octets with one left, a value that 32-bit additions
  // could wrap.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"short form", {0x04, 0x01, 0xaa}, true},
      {"long form",
       [] {
         std::vector<uint8_t> v = {0x04, 0x81, 0x80};
         v.resize(3 + 0x80);
         return v;
       }(),
       true},
      {"empty", {}, false},
      {"tag only", {0x04}, false},
      {"indefinite", {0x30, 0x80, 0x00, 0x00}, false},
      {"long form for a short length", {0x04, 0x81, 0x01, 0xaa}, false},
      {"leading zero length octet", {0x04, 0x82, 0x00, 0x81}, false},
      {"five length octets", {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, false},
      {"length past the end", {0x04, 0x02, 0xaa}, false},
      {"huge length", {0x04, 0x84, 0xff, 0xff, 0xff, 0xff, 0xaa}, false},
      {"high tag number", {0x1f, 0x81, 0x01, 0x00}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DerReader reader(c.bytes);
    DerElement element;
    EXPECT_EQ(reader.Next(element), c.ok);
  }
}

TEST(DerInteger, TakesMinimalNonNegativeIntegersOnly) {
  // DER integers are two's complement, so 128 needs a leading 0x00 to stay positive, and its
  // magnitude comes back as 0x80 alone. Before 0x7f that zero adds nothing and is refused, while
  // the number zero keeps its single octet.
  struct Case {
    std::vector<uint8_t> contents;
    std::optional<std::vector<uint8_t>> magnitude;
  } cases[] = {
      {{0x01, 0x00, 0x01}, std::vector<uint8_t>{0x01, 0x00, 0x01}},
      {{0x00, 0x80}, std::vector<uint8_t>{0x80}},
      {{0x00}, std::vector<uint8_t>{0x00}},
      {{}, std::nullopt},
      {{0x80}, std::nullopt},        // negative
      {{0x00, 0x7f}, std::nullopt},  // redundant zero
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> magnitude;
    bool ok = UnsignedInteger(c.contents, magnitude);
    EXPECT_EQ(ok, c.magnitude.has_value());
    if (ok && c.magnitude) {
      EXPECT_EQ(std::vector<uint8_t>(magnitude.begin(), magnitude.end()), *c.magnitude);
    }
  }
}

class RsaKeyParsing : public ::testing::Test {
 protected:
  // One key serves the whole suite, because making an RSA key is slow. release() hands it to the
  // raw static pointer, so TearDownTestSuite has to free it.
  static void SetUpTestSuite() { key_ = GenerateRsaKey().release(); }
  static void TearDownTestSuite() { PkeyFree{}(key_); }
  static inline EVP_PKEY* key_ = nullptr;
};

// All three forms give the same numbers; no proper prefix of any form, and no form with
// a byte appended, yields a key.
TEST_F(RsaKeyParsing, EveryFormGivesTheKeyAndNoDamagedCopyDoes) {
  std::string forms[] = {Der(SpkiPem(key_)), Der(CertificatePem(key_)), Der(Pkcs1Pem(key_))};
  std::optional<RsaPublicNumbers> reference = ParseRsaPublicKeyDer(Bytes(forms[2]));
  ASSERT_TRUE(reference);
  // 2048 bits are 256 octets; the sign octet that DER puts before a modulus whose top bit is set
  // is not part of n.
  EXPECT_EQ(reference->n.size(), 256u);
  for (const std::string& der : forms) {
    std::optional<RsaPublicNumbers> numbers = ParseRsaPublicKeyDer(Bytes(der));
    ASSERT_TRUE(numbers);
    EXPECT_TRUE(std::ranges::equal(numbers->n, reference->n));
    EXPECT_TRUE(std::ranges::equal(numbers->e, reference->e));
    EvpPkeyPtr built = NewRsaPublicKey(*numbers);
    ASSERT_TRUE(built);
    // Compared with 1 because EVP_PKEY_eq returns negative values for keys it cannot compare, and
    // those would count as true.
    EXPECT_EQ(EVP_PKEY_eq(built.get(), key_), 1);
    // The cuts run from the empty string to one octet short of the whole.
    for (size_t size = 0; size < der.size(); ++size) {
      ASSERT_FALSE(ParseRsaPublicKeyDer(Bytes(der.substr(0, size)))) << size;
    }
    EXPECT_FALSE(ParseRsaPublicKeyDer(Bytes(der + '\0')));
  }
}

TEST_F(RsaKeyParsing, RefusesOtherKeysAndUnusableNumbers) {
  Pkey ec = GenerateEcKey();
  // Writes n and e as given, sign octets included, so a case can hold integers that a proper
  // encoder would not make. Each length takes one octet, so body must stay below 128. With n 00 c5
  // 11 and e 01 the result is 30 08 02 03 00 c5 11 02 01 01.
  auto pkcs1 = [](std::vector<uint8_t> n, std::vector<uint8_t> e) {
    std::string body;
    body += '\x02';
    body += static_cast<char>(n.size());
    body.append(n.begin(), n.end());
    body += '\x02';
    body += static_cast<char>(e.size());
    body.append(e.begin(), e.end());
    return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
  };
  struct Case {
    std::string name;
    std::string der;
  } cases[] = {
      {"EC SubjectPublicKeyInfo", Der(SpkiPem(ec.get()))},
      {"EC certificate", Der(CertificatePem(ec.get()))},
      {"zero modulus", pkcs1({0x00}, {0x01, 0x00, 0x01})},
      {"exponent 1", pkcs1({0x00, 0xc5, 0x11}, {0x01})},
      {"exponent 0", pkcs1({0x00, 0xc5, 0x11}, {0x00})},
      {"negative modulus", pkcs1({0xc5, 0x11}, {0x03})},
      {"exponent over 64 bits", pkcs1({0x00, 0xc5, 0x11}, std::vector<uint8_t>(9, 0x01))},
      {"no exponent", "\x30\x03\x02\x01\x05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseRsaPublicKeyDer(Bytes(c.der)));
  }
  EXPECT_FALSE(LoadRsaPublicKey(SpkiPem(ec.get())));
  // The counterpart of the line above: the same loader does accept an RSA key in the same PEM
  // form.
  EXPECT_TRUE(LoadRsaPublicKey(SpkiPem(key_)));
}

}  // namespace
}  // namespace auth::testing
