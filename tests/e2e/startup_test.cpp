// Start-up and shutdown of the binary: the wiring's failures and the route list.

#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Both tests run the real service binary against the PostgreSQL and S3 servers named in the
// environment, and are skipped where those are not set. The options made here form a working
// configuration, with the public key of the test's own signer. One test breaks a single option per
// case and expects the process to end by itself; the other leaves them whole, reads the printed
// routes and stops the process with a signal.
ServiceOptions BaseOptions(const TokenSigner& signer) {
  ServiceOptions o;
  o.postgresUrl = Env("QUIZ_TEST_POSTGRES_URL");
  o.s3Endpoint = Env("QUIZ_TEST_S3_ENDPOINT");
  o.accessKey = Env("QUIZ_TEST_S3_ACCESS_KEY");
  o.secretKey = Env("QUIZ_TEST_S3_SECRET_KEY");
  o.publicKeyPem = signer.PublicKeyPem();
  return o;
}

TEST(Startup, WiringFailuresEndWithStatusOneAndNoRoutes) {
  SKIP_WITHOUT_SERVERS("QUIZ_TEST_POSTGRES_URL", "QUIZ_TEST_S3_ENDPOINT");
  TokenSigner signer;
  const testlib::RefusingPort noDatabase;
  const std::string freePort = std::to_string(noDatabase.Port());
  struct Case {
    const char* name;
    std::function<void(ServiceOptions&)> change;
    const char* logged;
  };
  const Case cases[] = {
      {"endpoint with a scheme", [](ServiceOptions& o) { o.s3Endpoint = "http://" + o.s3Endpoint; },
       "Error initializing minio"},
      {"endpoint with a path", [](ServiceOptions& o) { o.s3Endpoint += "/bucket"; },
       "Error initializing minio"},
      {"database unreachable",
       [&](ServiceOptions& o) {
         o.postgresUrl =
             "host=127.0.0.1 port=" + freePort + " user=tolva dbname=tolva sslmode=disable";
       },
       "Error initializing dals"},
  };
  // Each case changes a fresh copy of the options, so one case's fault never carries into the
  // next.
  for (const auto& c : cases) {
    ServiceOptions o = BaseOptions(signer);
    c.change(o);
    Service s(o);
    EXPECT_EQ(s.Proc().Wait(15s), 1) << c.name;
    const std::string err = s.Proc().Stderr();
    EXPECT_NE(err.find(c.logged), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find("App exited with error"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(s.Proc().Stdout().find("Registered routes:"), std::string::npos) << c.name;
    // A bad endpoint must end the start before the database is tried; the database case is left
    // out because it logs that very message.
    if (std::string(c.logged) == "Error initializing minio") {
      EXPECT_EQ(err.find("Error initializing dals"), std::string::npos) << c.name;
    }
  }
}

TEST(Startup, ListsBothRoutesAndStopsCleanly) {
  SKIP_WITHOUT_SERVERS("QUIZ_TEST_POSTGRES_URL", "QUIZ_TEST_S3_ENDPOINT");
  TokenSigner signer;
  Service s(BaseOptions(signer));
  ASSERT_TRUE(s.WaitReady()) << s.Proc().Stderr();
  // Stdout is copied once below, so the route list has to have arrived first.
  ASSERT_TRUE(s.Proc().WaitForStdout("PATCH /", 5s));
  const auto lines = testlib::SplitLines(s.Proc().Stdout());
  // Index of the first line equal to the whole text, so "PUT /" does not match a longer route; an
  // absent line gives lines.size().
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto custom = at("PUT /quiz/customization");
  const auto images = at("PUT /quiz/putImages");
  EXPECT_LT(custom, static_cast<long>(lines.size()));
  // The three lines must be adjacent: with "PUT /" at 4, customization is at 5 and putImages at 6.
  EXPECT_EQ(images, custom + 1);
  EXPECT_EQ(at("PUT /"), custom - 1);
  s.Proc().Signal(SIGTERM);
  EXPECT_EQ(s.Proc().Wait(15s), 0) << s.Proc().Stderr();
}

}  // namespace
}  // namespace e2e
