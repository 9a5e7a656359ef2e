/*
 * Builds the configuration record from environment variables, after merging an optional .env file
 * into that same environment. LoadConfig makes one Filler and asks it for the fields one after
 * another; a reader that meets a bad value notes a failure, returns a stand-by value and lets the
 * next field go ahead. Result then joins the notes into a single error, so an operator sees all
 * the mistakes of a start-up at once. A record with stand-by values in it is never returned,
 * because LoadConfig checks Result before handing it out.
 */
#include "config/config.hpp"

#include "config/allowed_origins.hpp"
#include "config/dotenv.hpp"
#include "config/duration.hpp"
#include "support/host_port.hpp"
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

// Collects failures while reading variables one by one. A caller must ask Result before using what
// the readers returned, since a returned value alone does not show whether its variable was valid.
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
    // Being set is what counts: a variable set to nothing passes and yields an empty string,
    // unlike in Text, where empty means the fallback.
    if (v == nullptr)
      failures_.push_back("required environment variable " + support::Quote(key) + " is not set");
    return v ? v : "";
  }

  // The failure keeps the record's field name where the text has always had it, and names
  // the variable inside the parser's part of it.
  bool Bool(const char* key, std::string_view field) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return false;
    std::string_view s = v;
    // Spellings are compared exactly, so "tRUE" or "yes" is a syntax error and not false.
    static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                              "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                               "FALSE", "false", "False"};
    for (auto t : kTrue)
      if (s == t) return true;
    for (auto f : kFalse)
      if (s == f) return false;
    failures_.push_back("parse error on field " + support::Quote(field) + " of type \"bool\": " +
                        key + ": parsing " + support::Quote(s) + ": invalid syntax");
    return false;
  }

  // Decimal digits only, within 64 bits.
  std::uint64_t Unsigned(const char* key, std::string_view field, std::uint64_t fallback) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return fallback;
    std::string_view s = v;
    std::uint64_t value = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return Fail(key, field, "uint64", s, "invalid syntax", fallback);
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
      // value 1844674407370955161 the digit 5 still fits and gives the 64-bit maximum; for digit 6
      // the bound drops to 1844674407370955160 and the number is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        return Fail(key, field, "uint64", s, "value out of range", fallback);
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

  // host:port to listen on; absent or empty takes `fallback` (empty: no listener). Host
  // names are resolved when the listener opens, and failures of that are its own.
  std::string ListenAddress(const char* key, std::string_view fallback) {
    std::string text = Text(key, fallback);
    if (text.empty()) return text;
    // The fallback goes through the same check as a given value. The text itself is returned, not
    // the parsed parts, so whoever opens the listener has to split it again.
    if (auto parsed = support::ParseHostPort(text); !parsed)
      failures_.push_back("invalid " + std::string(key) + " " + support::Quote(text) + ": " +
                          parsed.error().Text());
    return text;
  }

  // A comma-separated list read by `parse`; absent means an empty one. `what` names the
  // entries in the failure ("origin", "header").
  std::vector<std::string> List(const char* key, std::string_view what,
                                core::Result<std::vector<std::string>> (*parse)(std::string_view)) {
    const char* v = std::getenv(key);
    if (v == nullptr) return {};
    // An empty value is passed on to the parser too; the two parsers used here turn it into an
    // empty list.
    auto list = parse(v);
    if (!list) {
      failures_.push_back("malformed " + std::string(what) + " list in " + support::Quote(key) +
                          ": " + list.error().Text());
      return {};
    }
    return std::move(*list);
  }

  // One of `choices` (the first when absent or empty); its index.
  std::size_t Choice(const char* key, std::initializer_list<std::string_view> choices) {
    // The index is the whole answer, so the order of `choices` is part of the contract with the
    // caller. Matching is exact, including case.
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
    // Zero is also the index of the first choice; the recorded failure is what tells the two
    // apart.
    return 0;
  }

  // A value sent as an HTTP header field of every object stored: no control character
  // (which would end the field or smuggle another), at most kMaxCacheControl bytes.
  std::string HeaderValue(const char* key) {
    const char* v = std::getenv(key);
    if (v == nullptr) return {};
    const std::string_view s = v;
    // Length is checked first, and the message gives the size rather than the text, so an
    // oversized value is not echoed.
    if (s.size() > kMaxCacheControl) {
      failures_.push_back("invalid " + std::string(key) + ": " + std::to_string(s.size()) +
                          " bytes, more than " + std::to_string(kMaxCacheControl));
      return {};
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Through unsigned char, bytes from 0x80 up stay above 0x20 even where char is signed;
      // otherwise they would look negative and be refused as control characters. A tab is refused
      // like the others.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == 0x7f) {
        failures_.push_back("invalid " + std::string(key) + ": a control character at byte " +
                            std::to_string(i));
        return {};
      }
    }
    return std::string(s);
  }

  // "rate" or "rate/burst", both whole numbers from 1 to kMaxRate; the burst defaults to
  // the rate (a minute's worth at once). Absent or empty: no limit.
  RateLimit Rate(const char* key) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return {};
    const std::string_view s = v;
    const std::size_t slash = s.find('/');
    // Without a slash the position is npos and substr takes the whole text: "60" gives rate 60 and
    // burst 60, while "60/10" gives 60 and 10. "60/" fails because Count returns 0 for an empty
    // part, and "60/10/2" fails because "10/2" is not all digits.
    const auto rate = Count(s.substr(0, slash));
    const auto burst = slash == std::string_view::npos ? rate : Count(s.substr(slash + 1));
    if (rate == 0 || burst == 0) {
      failures_.push_back("invalid " + std::string(key) + " " + support::Quote(s) +
                          ": want uploads per minute, optionally \"/\" and a burst, each 1 to " +
                          std::to_string(kMaxRate));
      // The empty record has perMinute 0, which means no limit; it cannot take effect here because
      // the failure noted above stops the load.
      return {};
    }
    return RateLimit{rate, burst};
  }

  // Failures are joined in the order they were noted, as "env: first; second", with no semicolon
  // after the last.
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
  // Notes the failure and hands back `result`, so a reader can report and return in one statement.
  template <class T>
  T Fail(const char* key, std::string_view field, std::string_view type, std::string_view value,
         std::string_view why, T result) {
    failures_.push_back("parse error on field " + support::Quote(field) + " (" + key +
                        ") of type " + support::Quote(type) + ": parsing " + support::Quote(value) +
                        ": " + std::string(why));
    return result;
  }

  // Decimal digits from 1 to kMaxRate; 0 for anything else.
  static std::uint32_t Count(std::string_view s) {
    // Seven digits are enough for kMaxRate and keep the sum at 9999999 or less, so it cannot
    // overflow. Since 0 is outside the allowed range, it can stand for any invalid text. Leading
    // zeros are accepted within the seven: "0000060" is 60.
    if (s.empty() || s.size() > 7) return 0;
    std::uint32_t value = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= kMaxRate ? value : 0;
  }

  static constexpr std::uint32_t kMaxRate = 1000000;

  std::vector<std::string> failures_;
};

}  // namespace

core::Result<Config> LoadConfig(std::FILE* diagnostics) {
  // Must run before the first read below, because the Filler sees the file's entries only through
  // the process environment. A file that fails to parse contributes nothing and does not stop
  // start-up; the service goes on with the variables it already has.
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
  cfg.ClientHttpURL = fill.ListenAddress("CLIENT_HTTP_URL", "0.0.0.0:1489");
  cfg.PostgresURL = fill.Text("POSTGRES_URL", kDefaultPostgresURL);
  cfg.FormMemory = fill.Unsigned("HTTP_FORM_MEMORY", "FormMemory", form::kDefaultFormMemory);
  cfg.CorsAllowedOrigins = fill.List("CORS_ALLOWED_ORIGINS", "origin", ParseAllowedOrigins);
  // The record's own initializer is passed as the fallback, so a default is changed in the header
  // alone. This relies on the field still being untouched at this point.
  cfg.HTTPHeaderTimeout =
      fill.Duration("HTTP_HEADER_TIMEOUT", "HTTPHeaderTimeout", cfg.HTTPHeaderTimeout);
  cfg.HTTPBodyTimeout = fill.Duration("HTTP_BODY_TIMEOUT", "HTTPBodyTimeout", cfg.HTTPBodyTimeout);
  cfg.HTTPIdleTimeout = fill.Duration("HTTP_IDLE_TIMEOUT", "HTTPIdleTimeout", cfg.HTTPIdleTimeout);
  cfg.HTTPWriteTimeout =
      fill.Duration("HTTP_WRITE_TIMEOUT", "HTTPWriteTimeout", cfg.HTTPWriteTimeout);
  cfg.AdminHttpURL = fill.ListenAddress("ADMIN_HTTP_URL", "");
  cfg.PostgresLookupTimeout =
      fill.Duration("POSTGRES_LOOKUP_TIMEOUT", "PostgresLookupTimeout", cfg.PostgresLookupTimeout);
  // Index 1 is "detect". Swapping the two words would silently reverse the setting.
  cfg.S3DetectContentTypes = fill.Choice("S3_CONTENT_TYPES", {"fixed", "detect"}) == 1;
  cfg.S3ImageCacheControl = fill.HeaderValue("S3_IMAGE_CACHE_CONTROL");
  cfg.S3CustomizationCacheControl = fill.HeaderValue("S3_CUSTOMIZATION_CACHE_CONTROL");
  cfg.HTTPDrainPeriod = fill.Duration("HTTP_DRAIN_PERIOD", "HTTPDrainPeriod", cfg.HTTPDrainPeriod);
  cfg.S3StallTimeout = fill.Duration("S3_STALL_TIMEOUT", "S3StallTimeout", cfg.S3StallTimeout);
  cfg.S3ObjectTimeout = fill.Duration("S3_OBJECT_TIMEOUT", "S3ObjectTimeout", cfg.S3ObjectTimeout);
  cfg.CorsAllowedHeaders = fill.List("CORS_ALLOWED_HEADERS", "header", ParseHeaderNames);
  // The index is cast straight to the enumerator: "unsigned" is at 2, which is kUnsigned. The
  // words must stay in the enum's order, and a new value has to be inserted at the same place in
  // both.
  cfg.S3PayloadSigning = static_cast<PayloadSigning>(
      fill.Choice("S3_PAYLOAD_SIGNING", {"auto", "streaming", "unsigned", "signed"}));
  cfg.S3ContentMd5 = fill.Choice("S3_CONTENT_MD5", {"off", "on"}) == 1;
  cfg.UploadRateLimit = fill.Rate("UPLOAD_RATE_LIMIT");
  // The one place where noted failures take effect; a field filled after this line could fail
  // unseen.
  if (auto st = fill.Result(); !st) return st.error();
  return cfg;
}

core::Result<Config> LoadConfig() {
  return LoadConfig(stderr);
}

}  // namespace config
