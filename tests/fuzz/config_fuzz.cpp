// The configuration's value parsers on any text: the booleans (IS_PROD_LOG) through
// LoadConfig, and the store's address (S3_ENDPOINT) with its port number. A boolean is
// read only in its twelve spellings and otherwise refused with the value shown; an
// accepted address, written back as host:port, reads back the same.

#include "config/config.hpp"
#include "fuzz_check.hpp"
#include "storage/endpoint.hpp"

#include <cstdlib>
#include <string>

namespace {

void CheckBool(std::string value) {
  if (const auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  ::setenv("IS_PROD_LOG", value.c_str(), 1);
  ::setenv("IS_PROD", "false", 1);
  ::setenv("S3_SECRET_KEY", "fuzz", 1);
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  const auto cfg = config::LoadConfig(sink);
  static const std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  int expected = value.empty() ? 0 : -1;
  for (auto t : kTrue) expected = value == t ? 1 : expected;
  for (auto f : kFalse) expected = value == f ? 0 : expected;
  if (expected < 0) {
    FUZZ_CHECK(!cfg, "a boolean outside its spellings was accepted");
    const std::string text = cfg.error().Text();
    FUZZ_CHECK(
        text.find("parse error on field \"LoggerProdMode\" of type \"bool\"") != std::string::npos,
        "a refused boolean does not name its field");
    FUZZ_CHECK(text.find("on field \"IsProd\"") == std::string::npos,
               "a valid boolean was refused too");
    return;
  }
  FUZZ_CHECK(cfg.has_value(), "a boolean in one of its spellings was refused");
  FUZZ_CHECK(cfg->LoggerProdMode == (expected == 1), "a boolean read as its opposite");
}

void CheckEndpoint(std::string_view text, bool tls) {
  const auto ep = storage::ParseEndpoint(text, tls);
  if (!ep) {
    FUZZ_CHECK(ep.error().Text().rfind("invalid S3 endpoint \"", 0) == 0,
               "an endpoint refusal in another form");
    return;
  }
  FUZZ_CHECK(ep->port != 0, "an accepted endpoint without a port");
  FUZZ_CHECK(!ep->host.empty(), "an accepted endpoint without a host");
  const auto again = storage::ParseEndpoint(ep->Authority(), tls);
  FUZZ_CHECK(again.has_value(), "an endpoint's authority does not parse");
  FUZZ_CHECK(again->host == ep->host && again->port == ep->port,
             "an endpoint's authority reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  if (mode % 2 == 0) {
    CheckBool(std::string(in.Rest()));
  } else {
    CheckEndpoint(in.Rest(), mode & 2);
  }
  return 0;
}
