#include "config/config.hpp"

#include "config/allowed_origins.hpp"
#include "config/dotenv.hpp"
#include "config/duration.hpp"
#include "support/plain_line.hpp"
#include "support/quote.hpp"

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <vector>

namespace config {
namespace {

constexpr std::string_view kDefaultPostgresURL =
    "host=localhost port=35432 user=tolva dbname=tolva sslmode=disable";

class Filler {
 public:
  // Absent or empty keys take `fallback` when there is one.
  std::string Text(const char* key, std::string_view fallback) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return std::string(fallback);
    return v;
  }

  std::string Required(const char* key) {
    const char* v = std::getenv(key);
    if (v == nullptr)
      failures_.push_back("required environment variable " + support::Quote(key) + " is not set");
    return v ? v : "";
  }

  bool Bool(const char* key, std::string_view field) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return false;
    std::string_view s = v;
    static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                              "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                               "FALSE", "false", "False"};
    for (auto t : kTrue)
      if (s == t) return true;
    for (auto f : kFalse)
      if (s == f) return false;
    return Fail(field, "bool", s, "invalid syntax", false);
  }

  // Decimal digits only, within 64 bits.
  std::uint64_t Unsigned(const char* key, std::string_view field, std::uint64_t fallback) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return fallback;
    std::string_view s = v;
    std::uint64_t value = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return Fail(field, "uint64", s, "invalid syntax", fallback);
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        return Fail(field, "uint64", s, "value out of range", fallback);
      value = value * 10 + digit;
    }
    return value;
  }

  // Absent or empty keys take `fallback`.
  std::chrono::nanoseconds Duration(const char* key, std::string_view field,
                                    std::chrono::nanoseconds fallback) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return fallback;
    auto d = ParseDuration(v);
    if (!d) {
      failures_.push_back("parse error on field " + support::Quote(field) + " (" + key +
                          ") of type \"duration\": " + d.error().Text());
      return fallback;
    }
    return *d;
  }

  std::vector<std::string> Origins(const char* key) {
    const char* v = std::getenv(key);
    if (v == nullptr) return {};
    auto origins = ParseAllowedOrigins(v);
    if (!origins) {
      failures_.push_back("malformed origin list in " + support::Quote(key) + ": " +
                          origins.error().Text());
      return {};
    }
    return std::move(*origins);
  }

  // One of `choices` (the first when absent or empty); its index.
  std::size_t Choice(const char* key, std::initializer_list<std::string_view> choices) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return 0;
    std::size_t i = 0;
    for (auto c : choices) {
      if (c == v) return i;
      ++i;
    }
    std::string want;
    for (auto c : choices) want += (want.empty() ? "" : " or ") + support::Quote(c);
    failures_.push_back("invalid " + std::string(key) + " " + support::Quote(v) + ": want " + want);
    return 0;
  }

  // A value sent as an HTTP header field of every object stored: no control character
  // (which would end the field or smuggle another), at most kMaxCacheControl bytes.
  std::string HeaderValue(const char* key) {
    const char* v = std::getenv(key);
    if (v == nullptr) return {};
    const std::string_view s = v;
    if (s.size() > kMaxCacheControl) {
      failures_.push_back("invalid " + std::string(key) + ": " + std::to_string(s.size()) +
                          " bytes, more than " + std::to_string(kMaxCacheControl));
      return {};
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == 0x7f) {
        failures_.push_back("invalid " + std::string(key) + ": a control character at byte " +
                            std::to_string(i));
        return {};
      }
    }
    return std::string(s);
  }

  core::Status Result() const {
    if (failures_.empty()) return core::Ok();
    std::string text = "env:";
    for (std::size_t i = 0; i < failures_.size(); ++i) {
      text += ' ';
      text += failures_[i];
      if (i + 1 < failures_.size()) text += ';';
    }
    return core::Error(std::move(text));
  }

 private:
  template <class T>
  T Fail(std::string_view field, std::string_view type, std::string_view value,
         std::string_view why, T result) {
    failures_.push_back("parse error on field " + support::Quote(field) + " of type " +
                        support::Quote(type) + ": parsing " + support::Quote(value) + ": " +
                        std::string(why));
    return result;
  }

  std::vector<std::string> failures_;
};

}  // namespace

core::Result<Config> LoadConfig(std::FILE* diagnostics) {
  if (auto entries = ReadDotenvFile(".env")) {
    ApplyDotenv(*entries);
  } else {
    support::WritePlainLine(diagnostics, "No .env file found");
  }

  // Filled in the record's field order, which is also the order of the failures.
  Filler fill;
  Config cfg;
  cfg.LoggerProdMode = fill.Bool("IS_PROD_LOG", "LoggerProdMode");
  cfg.IsProd = fill.Bool("IS_PROD", "IsProd");
  cfg.S3Endpoint = fill.Text("S3_ENDPOINT", "localhost:9001");
  cfg.S3AccessKey = fill.Text("S3_ACCESS_KEY", "admin");
  cfg.S3SecretKey = core::Secret(fill.Required("S3_SECRET_KEY"));
  cfg.ClientHttpURL = fill.Text("CLIENT_HTTP_URL", "0.0.0.0:1489");
  cfg.PostgresURL = fill.Text("POSTGRES_URL", kDefaultPostgresURL);
  cfg.FormMemory = fill.Unsigned("HTTP_FORM_MEMORY", "FormMemory", form::kDefaultFormMemory);
  cfg.CorsAllowedOrigins = fill.Origins("CORS_ALLOWED_ORIGINS");
  cfg.HTTPHeaderTimeout =
      fill.Duration("HTTP_HEADER_TIMEOUT", "HTTPHeaderTimeout", cfg.HTTPHeaderTimeout);
  cfg.HTTPBodyTimeout = fill.Duration("HTTP_BODY_TIMEOUT", "HTTPBodyTimeout", cfg.HTTPBodyTimeout);
  cfg.HTTPIdleTimeout = fill.Duration("HTTP_IDLE_TIMEOUT", "HTTPIdleTimeout", cfg.HTTPIdleTimeout);
  cfg.HTTPWriteTimeout =
      fill.Duration("HTTP_WRITE_TIMEOUT", "HTTPWriteTimeout", cfg.HTTPWriteTimeout);
  cfg.AdminHttpURL = fill.Text("ADMIN_HTTP_URL", "");
  cfg.PostgresLookupTimeout =
      fill.Duration("POSTGRES_LOOKUP_TIMEOUT", "PostgresLookupTimeout", cfg.PostgresLookupTimeout);
  cfg.S3DetectContentTypes = fill.Choice("S3_CONTENT_TYPES", {"fixed", "detect"}) == 1;
  cfg.S3ImageCacheControl = fill.HeaderValue("S3_IMAGE_CACHE_CONTROL");
  cfg.S3CustomizationCacheControl = fill.HeaderValue("S3_CUSTOMIZATION_CACHE_CONTROL");
  cfg.HTTPDrainPeriod = fill.Duration("HTTP_DRAIN_PERIOD", "HTTPDrainPeriod", cfg.HTTPDrainPeriod);
  cfg.S3StallTimeout = fill.Duration("S3_STALL_TIMEOUT", "S3StallTimeout", cfg.S3StallTimeout);
  cfg.S3ObjectTimeout = fill.Duration("S3_OBJECT_TIMEOUT", "S3ObjectTimeout", cfg.S3ObjectTimeout);
  if (auto st = fill.Result(); !st) return st.error();
  return cfg;
}

core::Result<Config> LoadConfig() {
  return LoadConfig(stderr);
}

}  // namespace config
