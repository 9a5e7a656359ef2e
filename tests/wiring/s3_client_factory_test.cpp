// The S3 client the wiring builds from the configuration: the endpoint and the proxy
// environment are checked at once, and nothing is sent.

#include "wiring/s3_client_factory.hpp"

#include "core/event_loops.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

config::Config ConfigFor(const char* endpoint, bool prod) {
  config::Config cfg;
  cfg.S3Endpoint = endpoint;
  cfg.IsProd = prod;
  cfg.S3AccessKey = "key";
  cfg.S3SecretKey = core::Secret("secret");
  return cfg;
}

TEST(NewS3Client, ChecksTheConfiguredEndpoint) {
  struct Case {
    const char* endpoint;
    bool prod;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", false, true},
      {"s3.example.com:443", true, true},
      // Nothing is sent at creation: an endpoint nobody listens on still makes a client.
      {"127.0.0.1:1", false, true},
      {"https://s3.example.com", true, false},
      {"s3.example.com/bucket", false, false},
      {"", false, false},
  };
  core::EventLoops io(1);
  const core::Loops& loops = io.Loops();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = wiring::NewS3Client(ConfigFor(c.endpoint, c.prod), loops);
    EXPECT_EQ(client.has_value(), c.ok);
    if (!c.ok && client.has_error()) {
      EXPECT_NE(client.error().Text().find("invalid S3 endpoint"), std::string::npos)
          << client.error().Text();
    }
  }
}

TEST(NewS3Client, RefusesAProxyItCannotSpeakTo) {
  core::EventLoops io(1);
  const core::Loops& loops = io.Loops();
  ::setenv("http_proxy", "socks5://proxy.example:1080", 1);
  auto client = wiring::NewS3Client(ConfigFor("127.0.0.1:9000", false), loops);
  ::unsetenv("http_proxy");
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().Text().find("HTTP_PROXY"), std::string::npos) << client.error().Text();
}

}  // namespace
