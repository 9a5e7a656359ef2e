// The signing stages against published vectors: the AWS SigV4 test suite for the
// canonical request, string to sign and signature, and the streaming example of the
// S3 documentation for the seed and chained chunk signatures and the encoded body.

#include "storage/sigv4.hpp"
#include "storage/outgoing_body.hpp"
#include "testlib/faulty_stream.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fstream>
#include <sstream>

namespace {

namespace json = boost::json;
namespace sigv4 = storage::sigv4;

// A fixture that can't be opened leaves the string empty, and json::parse throws on empty input,
// so the test fails there instead of running with no cases.
json::value LoadFixture(const std::string& name) {
  std::ifstream in(std::string(STORAGE_FIXTURES) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

std::string Str(const json::value& v) {
  return std::string(v.as_string());
}

// Keeps the fixture's order and any repeated names, which a map would lose, so whatever sorting
// the canonical form needs is left to CanonicalRequest.
std::vector<std::pair<std::string, std::string>> Pairs(const json::value& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : v.as_array()) out.emplace_back(Str(p.at(0)), Str(p.at(1)));
  return out;
}

TEST(SigV4, TestSuiteVectors) {
  const json::value suite = LoadFixture("sigv4_suite.json");
  const std::string amzDate = Str(suite.at("amzDate"));
  // The date is the part of the timestamp before the T: "20150830T123600Z" gives "20150830".
  const std::string date = amzDate.substr(0, 8);
  const std::string scope = sigv4::Scope(date, Str(suite.at("region")), Str(suite.at("service")));
  // Derived once for the whole suite, because it depends only on the secret, date, region and
  // service, which the cases share.
  const auto key = sigv4::SigningKey(Str(suite.at("secretKey")), date, Str(suite.at("region")),
                                     Str(suite.at("service")));
  for (const auto& c : suite.at("cases").as_array()) {
    SCOPED_TRACE(Str(c.at("name")));
    sigv4::CanonicalInput in;
    in.method = Str(c.at("method"));
    in.path = sigv4::UriEncode(Str(c.at("path")), true);
    in.query = Pairs(c.at("query"));
    in.headers = Pairs(c.at("headers"));
    in.payloadHash = sigv4::Sha256Hex(Str(c.at("body")));
    const auto canonical = sigv4::CanonicalRequest(in);
    EXPECT_EQ(canonical.request, Str(c.at("canonicalRequest")));
    // Built from the computed canonical request, not the fixture's, so a mistake in one stage also
    // shows in the later ones. The first failing check of a case names the stage at fault.
    const std::string sts = sigv4::StringToSign(amzDate, scope, canonical.request);
    EXPECT_EQ(sts, Str(c.at("stringToSign")));
    EXPECT_EQ(sigv4::Signature(key, sts), Str(c.at("signature")));
  }
}

TEST(SigV4, AuthorizationHeaderAndDateFormat) {
  EXPECT_EQ(sigv4::AuthorizationHeader("AKIDEXAMPLE", "20150830/us-east-1/service/aws4_request",
                                       "host;x-amz-date", "5fa0"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=5fa0");
  // 2015-08-30T12:36:00Z
  const auto t = std::chrono::system_clock::from_time_t(1440938160);
  // The result must be UTC whatever the machine's time zone: 1440938160 is 16677 whole days plus
  // 45360 seconds, which is 12:36:00.
  EXPECT_EQ(sigv4::AmzDate(t), "20150830T123600Z");
}

TEST(SigV4, KeyEncodingKeepsUnreservedAndSlashOnly) {
  // Encoding works on UTF-8 bytes, not characters: é is the two bytes C3 A9 and becomes two
  // escapes, with upper-case hex digits.
  EXPECT_EQ(sigv4::UriEncode("tolvafonts/q/My Font é.woff2", true),
            "tolvafonts/q/My%20Font%20%C3%A9.woff2");
  // The marks * ' ( ) must be escaped too, although some URL encoders leave them alone; a
  // signature over a differently encoded path would not match.
  EXPECT_EQ(sigv4::UriEncode("a-_.~/b+c=d&e%f*'()!", true),
            "a-_.~/b%2Bc%3Dd%26e%25f%2A%27%28%29%21");
  // With false the slash is escaped as well, as SigV4 wants it in query names and values.
  EXPECT_EQ(sigv4::UriEncode("a/b", false), "a%2Fb");
}

// The whole streaming example: the seed signature from the request's headers, then
// the encoded body our chunk writer produces, compared with the published one.
TEST(SigV4, StreamingExampleFromTheS3Documentation) {
  const json::value ex = LoadFixture("streaming_example.json");
  const std::string amzDate = Str(ex.at("amzDate"));
  const std::string date = amzDate.substr(0, 8);
  const std::string region = Str(ex.at("region"));
  const std::string scope = sigv4::Scope(date, region, Str(ex.at("service")));
  const auto key = sigv4::SigningKey(Str(ex.at("secretKey")), date, region, Str(ex.at("service")));
  sigv4::CanonicalInput in;
  in.method = Str(ex.at("method"));
  in.path = Str(ex.at("path"));
  in.headers = Pairs(ex.at("headers"));
  // The fixed marker stands where the body's hash would be, since the body is signed chunk by
  // chunk while it is sent.
  in.payloadHash = std::string(sigv4::kStreamingPayload);
  const auto canonical = sigv4::CanonicalRequest(in);
  const std::string seed =
      sigv4::Signature(key, sigv4::StringToSign(amzDate, scope, canonical.request));
  // Fatal, because the chunk signatures chain from the seed and would all differ after a wrong
  // one.
  ASSERT_EQ(seed, Str(ex.at("seedSignature")));

  const auto size = static_cast<std::size_t>(ex.at("objectSize").as_int64());
  const auto contentLength = static_cast<std::uint64_t>(ex.at("contentLength").as_int64());
  // The length must be known before any chunk is signed. A chunk adds its hex size, 17 characters
  // of ";chunk-signature=", 64 of signature and two CRLFs: 5+17+64+2+65536+2 = 65626 for the
  // first, 1112 for the second and 86 for the empty last one, 66824 in all.
  EXPECT_EQ(sigv4::StreamingContentLength(size, storage::kChunkSize), contentLength);

  auto stream = std::make_shared<support::MemoryStream>(std::string(size, 'a'));
  auto body = storage::SignedChunkBody(stream, 0, static_cast<std::int64_t>(size),
                                       sigv4::ChunkSigner(key, amzDate, scope, seed));
  EXPECT_EQ(body->ContentLength(), contentLength);
  const auto& sigs = ex.at("chunkSignatures").as_array();
  // Chunk sizes are written in hex: 10000 is 65536 bytes and 400 is 1024. The closing chunk of
  // size 0 carries a signature of its own.
  const std::string expected = "10000;chunk-signature=" + Str(sigs[0]) + "\r\n" +
                               std::string(65536, 'a') + "\r\n400;chunk-signature=" + Str(sigs[1]) +
                               "\r\n" + std::string(1024, 'a') +
                               "\r\n0;chunk-signature=" + Str(sigs[2]) + "\r\n\r\n";
  // Rewinding has to reset the signature chain to the seed as well as the read position, otherwise
  // the second round would yield the same content under different signatures.
  for (int round = 0; round < 2; ++round) {  // the second time after a rewind
    std::string encoded;
    for (;;) {
      auto piece = body->Next();
      ASSERT_TRUE(piece.has_value());
      // An empty piece marks the end, while a failure is a result without a value, caught by the
      // assertion above.
      if (piece->empty()) break;
      encoded.append(piece->data(), piece->size());
    }
    EXPECT_EQ(encoded.size(), contentLength);
    // Compared as a bool so that a mismatch doesn't print both bodies of some 66 KB.
    EXPECT_TRUE(encoded == expected) << "round " << round;
    body->Rewind();
  }
}

// Content read the way a file is (in chunks, not from memory) that fails part-way: both
// body forms fail and mark the failure as local, so the request is not sent again.
TEST(SigV4, BodyWhoseStreamFailsPartWayIsALocalReadFault) {
  const std::string bytes(3 * storage::kChunkSize, 'f');
  const auto length = static_cast<std::int64_t>(bytes.size());
  struct Case {
    const char* name;
    bool signedChunks;
    std::int64_t failFrom;      // reads reaching this offset fail
    std::int64_t declaredSize;  // more than the bytes held: the stream ends early
  };
  // A failure from kChunkSize + 10 lets the first chunk through and hits the second. Declaring
  // length + 1 asks for a fourth chunk of a single byte that the stream doesn't hold.
  const Case cases[] = {
      {"plain, read error in the second chunk", false, storage::kChunkSize + 10, length},
      {"plain, ends in the last chunk", false, length, length + 1},
      {"signed, read error in the second chunk", true, storage::kChunkSize + 10, length},
      {"signed, ends in the last chunk", true, length, length + 1},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<testlib::FaultyStream>(bytes);
    stream->FailFrom(c.failFrom).DeclareSize(c.declaredSize);
    // No signature is checked here, so an empty key and dummy strings are enough.
    auto body = c.signedChunks ? storage::SignedChunkBody(stream, 0, c.declaredSize,
                                                          sigv4::ChunkSigner({}, "d", "s", "seed"))
                               : storage::StreamBody(stream, 0, c.declaredSize);
    std::uint64_t yielded = 0;
    // Declared outside the loop because its last state is the result: the loop ends both on a
    // normal end and on a failure, and only has_value() tells them apart.
    core::Result<std::span<const char>> piece;
    while ((piece = body->Next()) && !piece->empty()) yielded += piece->size();
    EXPECT_FALSE(piece.has_value()) << c.name;
    EXPECT_TRUE(body->ReadFailed()) << c.name;
    // A body that failed must fall short of its announced length, or a cut-off upload could pass
    // for a complete one.
    EXPECT_LT(yielded, body->ContentLength()) << c.name;
  }
}

TEST(SigV4, BodyThatEndsEarlyFailsAsALocalReadFault) {
  auto stream = std::make_shared<support::MemoryStream>(std::string(100, 'x'));
  auto body = storage::StreamBody(stream, 0, 200);
  // The 200 declared bytes fit in one chunk, so the very first call fails and the 100 bytes that
  // exist are not handed out.
  auto piece = body->Next();
  EXPECT_FALSE(piece.has_value());
  EXPECT_TRUE(body->ReadFailed());
}

}  // namespace
