// The wire settings against Ceph's S3 gateway, which checks every signature (the chunk
// signatures included), the signed SHA-256 of a payload and Content-MD5: every
// S3_PAYLOAD_SIGNING value with Content-MD5 off and on stores exact objects, and a body
// damaged on its way is refused in every mode that protects it, while the unprotected mode
// lets the damage through. The gateway is the ctest fixture ceph_gateway
// (ceph_gateway.sh); without it the tests skip and say why.

#include "e2e_fixture.hpp"
#include "fault_proxy.hpp"
#include "storage/asset_writer.hpp"
#include "storage/s3_client.hpp"
#include "store_fixture.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace {

using storage::PayloadSigning;
using storage_test::Action;
using storage_test::FaultProxy;
using storage_test::Pattern;
using storage_test::SeenRequest;
using storage_test::Spilled;

struct Gateway {
  std::string endpoint, accessKey, secretKey;
  std::string why;  // why there is none
};

const Gateway& TheGateway() {
  static const Gateway kGateway = [] {
    Gateway g;
    std::ifstream env(std::string(CEPH_GATEWAY_DIR) + "/env");
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      if (name == "QUIZ_TEST_CEPH_ENDPOINT") g.endpoint = value;
      if (name == "QUIZ_TEST_CEPH_ACCESS_KEY") g.accessKey = value;
      if (name == "QUIZ_TEST_CEPH_SECRET_KEY") g.secretKey = value;
    }
    if (g.endpoint.empty()) {
      std::ifstream why(std::string(CEPH_GATEWAY_DIR) + "/why");
      std::stringstream text;
      text << why.rdbuf();
      g.why = text.str().empty() ? "the Ceph gateway was not started (the ctest fixture "
                                   "ceph_gateway starts it: run through ctest)"
                                 : "no Ceph gateway: " + text.str();
    }
    return g;
  }();
  return kGateway;
}

#define SKIP_WITHOUT_GATEWAY()                                           \
  do {                                                                   \
    if (TheGateway().endpoint.empty()) GTEST_SKIP() << TheGateway().why; \
  } while (0)

const char* Name(PayloadSigning s) {
  switch (s) {
    case PayloadSigning::kAuto:
      return "auto";
    case PayloadSigning::kStreaming:
      return "streaming";
    case PayloadSigning::kUnsigned:
      return "unsigned";
    case PayloadSigning::kSigned:
      return "signed";
  }
  return "?";
}

std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The value of the field `name` in a request head as the client wrote it.
std::optional<std::string> FieldOf(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::nullopt;
  const auto value = at + 4 + name.size();
  return head.substr(value, head.find("\r\n", value) - value);
}

std::shared_ptr<const support::ReadStream> Memory(std::string bytes) {
  return std::make_shared<support::MemoryStream>(std::move(bytes));
}
storage::S3ClientOptions GatewayOptions(const std::string& endpoint, PayloadSigning signing,
                                        bool md5) {
  storage::S3ClientOptions o;
  o.endpoint = *storage::ParseEndpoint(endpoint, false);
  o.accessKey = TheGateway().accessKey;
  o.secretKey = core::Secret(TheGateway().secretKey);
  o.backoffBase = std::chrono::milliseconds(10);
  o.backoffCap = std::chrono::milliseconds(50);
  o.payloadSigning = signing;
  o.contentMd5 = md5;
  return o;
}

// One request on the service's bucket of the gateway, signed.
core::Result<storage::S3Response> OnGateway(
    core::EventLoops& io, std::string method, std::string key,
    std::vector<std::pair<std::string, std::string>> query = {}) {
  auto client = storage_test::NewClient(
      io.Loops(), GatewayOptions(TheGateway().endpoint, PayloadSigning::kAuto, false));
  storage::S3Request req;
  req.method = std::move(method);
  req.bucket = std::string(storage::kBucket);
  req.key = std::move(key);
  req.query = std::move(query);
  req.maxResponseBody = 64 << 20;
  return io.Run(client->Send(core::Context::Background(), std::move(req)));
}

constexpr PayloadSigning kModes[] = {PayloadSigning::kAuto, PayloadSigning::kStreaming,
                                     PayloadSigning::kUnsigned, PayloadSigning::kSigned};

// Every mode with Content-MD5 off and on, for an empty object, 70 KiB from memory and from
// a file, and 20 MiB from a file (two parts): the gateway stores exactly the bytes and
// reports them (its ETag is their MD5); the requests carry the payload hash and the
// Content-MD5 each mode says.
TEST(CephWire, EveryModeStoresExactObjects) {
  SKIP_WITHOUT_GATEWAY();
  core::EventLoops io{1};
  FaultProxy proxy(TheGateway().endpoint, [](const SeenRequest&) { return Action::Pass(); });
  const std::string small = Pattern(70 * 1024, 3);
  const std::string large = Pattern(20u << 20, 4);
  struct Source {
    const char* name;
    const std::string* bytes;  // null: empty
    bool file;
  };
  const std::string empty;
  const Source sources[] = {
      {"0 B", &empty, false},
      {"70 KiB in memory", &small, false},
      {"70 KiB in a file", &small, true},
      {"20 MiB in a file", &large, true},
  };
  for (PayloadSigning mode : kModes) {
    for (bool md5 : {false, true}) {
      auto client =
          storage_test::NewClient(io.Loops(), GatewayOptions(proxy.Endpoint(), mode, md5));
      for (const Source& src : sources) {
        const std::string& bytes = *src.bytes;
        SCOPED_TRACE(std::string(Name(mode)) + (md5 ? " with" : " without") + " Content-MD5, " +
                     src.name);
        const std::string key = storage_test::UniqueName("wire/");
        const std::size_t before = proxy.Requests().size();
        storage::ObjectHeaders headers;
        headers.contentType = "image/png";
        auto st =
            io.Run(client->PutObject(core::Context::Background(), std::string(storage::kBucket),
                                     key, src.file ? Spilled(bytes) : Memory(bytes),
                                     static_cast<std::int64_t>(bytes.size()), headers));
        ASSERT_TRUE(st.has_value()) << st.error().Text();

        auto got = OnGateway(io, "GET", key);
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_TRUE(got->body == bytes) << "stored bytes differ";
        EXPECT_EQ(got->Header("Content-Length"), std::to_string(bytes.size()));
        EXPECT_EQ(got->Header("Content-Type"), "image/png");
        const bool multipart = bytes.size() > storage::kMultipartThreshold;
        if (multipart) {
          EXPECT_TRUE(got->Header("ETag").value_or("").ends_with("-2\"")) << *got->Header("ETag");
        } else {
          EXPECT_EQ(got->Header("ETag"), "\"" + Hex(Digest(EVP_md5(), bytes)) + "\"");
        }

        // The object's PUTs (one, or one per part) as they went out.
        const auto seen = proxy.Requests();
        std::size_t puts = 0;
        for (std::size_t i = before; i < seen.size(); ++i) {
          if (seen[i].method != "PUT") continue;
          const std::string& head = seen[i].head;
          // Parts go out side by side, in any order: each says its number.
          const auto number = seen[i].target.find("partNumber=");
          const std::size_t offset =
              number == std::string::npos
                  ? 0
                  : (std::stoul(seen[i].target.substr(number + 11)) - 1) * storage::kPartSize;
          const std::string_view part =
              std::string_view(bytes).substr(offset, multipart ? storage::kPartSize : bytes.size());
          ++puts;
          const auto hash = FieldOf(head, "x-amz-content-sha256").value_or("");
          if (part.empty())
            EXPECT_EQ(hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
          else if (mode == PayloadSigning::kAuto || mode == PayloadSigning::kStreaming)
            EXPECT_EQ(hash, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
          else if (mode == PayloadSigning::kUnsigned)
            EXPECT_EQ(hash, "UNSIGNED-PAYLOAD");
          else
            EXPECT_EQ(hash, Hex(Digest(EVP_sha256(), part)));
          if (md5)
            EXPECT_EQ(FieldOf(head, "Content-MD5"), Base64(Digest(EVP_md5(), part)));
          else
            EXPECT_EQ(FieldOf(head, "Content-MD5"), std::nullopt);
        }
        EXPECT_EQ(puts, multipart ? 2u : 1u);
      }
    }
  }
}

// The service over a proxy that changes one byte of every object body on its way to the
// gateway.
class CephDamage : public e2e::ServiceTest {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_GATEWAY();
    e2e::ServiceTest::SetUp();
  }
};

// Signed chunks, the signed SHA-256 and Content-MD5 each make the gateway refuse the
// damaged body: the upload answers 500 naming the refusal, it is sent once (a refusal is
// not retried), and nothing is stored. Unsigned without Content-MD5, the damaged bytes are
// stored as if they were sent.
TEST_F(CephDamage, ProtectedModesRefuseADamagedBodyAndUnsignedStoresIt) {
  struct Case {
    const char* signing;
    const char* md5;
    std::size_t size;
    std::string refusal;  // empty: the damage goes through
  };
  const Case cases[] = {
      {"auto", "off", 70 * 1024, "SignatureDoesNotMatch"},
      {"streaming", "on", 70 * 1024, "SignatureDoesNotMatch"},
      {"signed", "off", 70 * 1024, "XAmzContentSHA256Mismatch"},
      {"signed", "off", 20u << 20, "XAmzContentSHA256Mismatch"},
      {"unsigned", "on", 70 * 1024, "BadDigest"},
      {"unsigned", "on", 20u << 20, "BadDigest"},
      {"signed", "on", 70 * 1024, ""},
      {"unsigned", "off", 70 * 1024, ""},
  };
  core::EventLoops io{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signing) + ", Content-MD5 " + c.md5 + ", " + std::to_string(c.size) +
                 " bytes");
    const std::size_t at = c.size / 2 + 11;
    FaultProxy proxy(TheGateway().endpoint, [&](const SeenRequest& r) {
      return r.method == "PUT" ? Action::CorruptBody(at) : Action::Pass();
    });
    e2e::ServiceOptions o = Options(proxy.Endpoint());
    o.accessKey = TheGateway().accessKey;
    o.secretKey = TheGateway().secretKey;
    o.extraEnv["S3_PAYLOAD_SIGNING"] = c.signing;
    o.extraEnv["S3_CONTENT_MD5"] = c.md5;
    e2e::Service service(o);
    ASSERT_TRUE(service.WaitReady()) << service.Proc().Stderr();
    const auto [quizId, qid] = rows_->Insert(account_);
    const std::string content = Binary(c.size, 9);
    const auto r =
        e2e::PutForm(service.Port(), "/quiz/putImages", token_,
                     {{"quiz", std::nullopt, std::to_string(quizId)}, {"image", "a.png", content}});
    auto listing = OnGateway(io, "GET", "", {{"list-type", "2"}, {"prefix", "tolvaimages/" + qid}});
    ASSERT_TRUE(listing.has_value()) << listing.error().Text();
    if (c.refusal.empty() && std::string_view(c.signing) == "unsigned") {
      ASSERT_EQ(r.status, 200) << r.body;
      const auto names = AsObject(r.body);
      auto stored = OnGateway(io, "GET", "tolvaimages/" + qid + "/" + names.at("a.png"));
      ASSERT_TRUE(stored.has_value()) << stored.error().Text();
      ASSERT_EQ(stored->body.size(), content.size());
      std::string expected = content;
      expected[at] = static_cast<char>(expected[at] ^ 0x01);
      EXPECT_TRUE(stored->body == expected) << "not the sent bytes with one byte changed";
      continue;
    }
    ASSERT_EQ(r.status, 500) << r.body;
    const auto texts = AsArray(r.body);
    ASSERT_EQ(texts.size(), 1u) << r.body;
    if (!c.refusal.empty()) {
      EXPECT_NE(texts[0].find(c.refusal), std::string::npos) << texts[0];
    }
    EXPECT_EQ(listing->body.find("<Key>"), std::string::npos) << listing->body;
    std::size_t puts = 0;
    for (const auto& seen : proxy.Requests()) puts += seen.method == "PUT" ? 1 : 0;
    EXPECT_LE(puts, c.size > storage::kMultipartThreshold ? 2u : 1u) << "a refusal was retried";
  }
}

}  // namespace
