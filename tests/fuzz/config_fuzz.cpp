// The configuration's value parsers on any text: the booleans (IS_PROD_LOG) and the
// connection time limits (HTTP_HEADER_TIMEOUT) through LoadConfig, the durations and the
// byte count (HTTP_FORM_MEMORY) on their own, and the store's address (S3_ENDPOINT) with
// its port number. A boolean is read only in its twelve spellings and otherwise refused
// with the value shown; an accepted duration or byte count, written back, reads back the
// same, and a refused one names its variable; an accepted address, written back as
// host:port, reads back the same.

#include "config/config.hpp"
#include "config/duration.hpp"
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
  static std::FILE* const kSink = std::fopen("/dev/null", "w");
  const auto cfg = config::LoadConfig(kSink);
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

// Loads the configuration with `key` set to `value` (cut at a NUL, as the environment
// would) and the required settings present.
core::Result<config::Config> LoadWith(const char* key, std::string& value) {
  if (const auto nul = value.find('\0'); nul != std::string::npos) value.resize(nul);
  ::unsetenv("HTTP_HEADER_TIMEOUT");
  ::unsetenv("HTTP_FORM_MEMORY");
  ::setenv("IS_PROD_LOG", "false", 1);
  ::setenv("S3_SECRET_KEY", "fuzz", 1);
  ::setenv(key, value.c_str(), 1);
  static std::FILE* const kSink = std::fopen("/dev/null", "w");
  auto cfg = config::LoadConfig(kSink);
  ::unsetenv(key);
  return cfg;
}

void CheckDuration(std::string value) {
  const auto parsed = config::ParseDuration(value);
  if (parsed) {
    FUZZ_CHECK(parsed->count() >= 0, "a negative duration was accepted");
    const auto again = config::ParseDuration(std::to_string(parsed->count()) + "ns");
    FUZZ_CHECK(again.has_value() && *again == *parsed, "a duration reads back differently");
  }
  const auto cfg = LoadWith("HTTP_HEADER_TIMEOUT", value);
  if (value.empty()) return;  // an empty value keeps the default
  const auto reparsed = config::ParseDuration(value);
  if (reparsed) {
    FUZZ_CHECK(cfg.has_value(), "a duration the parser takes was refused by LoadConfig");
    FUZZ_CHECK(cfg->HTTPHeaderTimeout == *reparsed, "LoadConfig read another duration");
  } else {
    FUZZ_CHECK(!cfg, "a duration the parser refuses was accepted by LoadConfig");
    FUZZ_CHECK(cfg.error().Text().find("HTTP_HEADER_TIMEOUT") != std::string::npos,
               "a refused duration does not name its variable");
  }
}

void CheckByteCount(std::string value) {
  const auto cfg = LoadWith("HTTP_FORM_MEMORY", value);
  if (value.empty()) return;
  const bool digits = value.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    FUZZ_CHECK(!cfg, "a byte count with other than digits was accepted");
    FUZZ_CHECK(cfg.error().Text().find("\"FormMemory\"") != std::string::npos,
               "a refused byte count does not name its field");
    return;
  }
  if (!cfg) return;  // past 64 bits: refused as out of range
  FUZZ_CHECK(std::to_string(cfg->FormMemory) ==
                 value.substr(std::min(value.find_first_not_of('0'), value.size() - 1)),
             "a byte count reads back differently");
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
  switch (mode % 4) {
    case 0:
      CheckBool(std::string(in.Rest()));
      break;
    case 1:
      CheckEndpoint(in.Rest(), mode & 4);
      break;
    case 2:
      CheckDuration(std::string(in.Rest()));
      break;
    default:
      CheckByteCount(std::string(in.Rest()));
  }
  return 0;
}
