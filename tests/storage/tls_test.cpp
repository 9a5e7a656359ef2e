// The client over TLS against the test store serving https with a certificate made
// for the test: refused while the system does not trust it, used once it does.

#include "storage/asset_writer.hpp"
#include "store_fixture.hpp"
#include "testlib/process.hpp"

#include <cstdlib>
#include <filesystem>

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// Gives each test its own key, self-signed certificate and store process, kept under one temporary
// directory. SetUp makes the certificate first, because the store gets its path on the command
// line.
class TlsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SERVERS("QUIZ_TEST_S3_ENDPOINT");
    dir_ = fs::temp_directory_path() / UniqueName("storage-tls-");
    fs::create_directories(dir_);
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    testlib::ProcessOptions o;
    o.binary = testlib::FindOnPath("node");
    o.args = {std::string(QUIZ_ASSETS_SOURCE_DIR) + "/tests/s3store/server.js",
              "--port",
              "0",
              "--directory",
              (dir_ / "data").string(),
              "--key",
              (dir_ / "key.pem").string(),
              "--cert",
              (dir_ / "cert.pem").string()};
    o.env = {{"PATH", Env("PATH").empty() ? "/usr/bin:/bin" : Env("PATH")}};
    store_ = std::make_unique<testlib::Process>(o);
    // Port 0 above lets the system pick a free port, so the real number has to come from the
    // store's own announcement; 0 here counts as a failed start.
    port_ = testlib::WaitForAnnouncedPort(*store_, "listening", std::chrono::seconds(20));
    ASSERT_NE(port_, 0) << store_->Stderr();
  }
  // gtest also runs this after a failed SetUp, when store_ may still be null, which reset()
  // accepts. The store is let go before the directory holding its files is removed, and the
  // error_code form keeps a failed removal from throwing.
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  storage::S3ClientOptions Options() {
    auto o = StoreOptions();
    o.endpoint = storage::Endpoint{"127.0.0.1", static_cast<std::uint16_t>(port_), true};
    return o;
  }
  // Builds a new client on each call, so the trusted test has to set SSL_CERT_FILE before calling
  // it.
  core::Status Put(const std::string& key, const std::string& bytes) {
    auto client = NewClient(io_.Loops(), Options());
    return io_.Run(client->PutObject(core::Context::Background(), std::string(storage::kBucket),
                                     key, std::make_shared<support::MemoryStream>(bytes),
                                     static_cast<std::int64_t>(bytes.size())));
  }

  core::EventLoops io_{1};
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<testlib::Process> store_;
};

TEST_F(TlsStore, UntrustedCertificateIsRefused) {
  auto st = Put("tls/untrusted", "x");
  ASSERT_FALSE(st.has_value());
  // The reason is checked too, since a store that could not be reached would also fail the Put.
  EXPECT_NE(st.error().Text().find("certificate verify failed"), std::string::npos)
      << st.error().Text();
}

// Each test runs in its own process, so trusting the certificate here through
// OpenSSL's SSL_CERT_FILE touches no other test.
TEST_F(TlsStore, TrustedCertificateCarriesUnsignedPayloads) {
  ::setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);
  // 196613 bytes: three times 64 KiB and 5 more, so the length is no multiple of 65536.
  const std::string bytes = Pattern(3 * 65536 + 5, 9);
  auto st = Put("tls/trusted", bytes);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  // Read back through the client's own signed GET: this store speaks https only.
  auto client = NewClient(io_.Loops(), Options());
  storage::S3Request get;
  get.method = "GET";
  get.bucket = std::string(storage::kBucket);
  get.key = "tls/trusted";
  get.maxResponseBody = 64 << 20;
  auto got = io_.Run(client->Send(core::Context::Background(), std::move(get)));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->status, 200) << got->body;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of nearly 200 KB.
  EXPECT_TRUE(got->body == bytes);
  EXPECT_EQ(got->Header("Content-Type").value_or(""), "application/octet-stream");
}

}  // namespace
