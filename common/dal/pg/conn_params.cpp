/*
 * Turns a connection string into parallel keyword and value lists plus an optional connect
 * timeout. libpq does the parsing; its options are copied out, then sslmode, client_encoding and
 * the timeout are settled from the string first and the environment second. Every failure comes
 * back as an error, with libpq's own message flattened by OneLine.
 */
#include "dal/pg/conn_params.hpp"

#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace dal::pg {
namespace {

constexpr std::array<std::string_view, 4> kAcceptedSslModes = {"disable", "require", "verify-ca",
                                                               "verify-full"};

struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// An empty variable counts as unset, so callers fall through to their default.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

// Collapses each run of blanks to one space and trims both ends: "a\n\tb\n" becomes "a b". Null
// gives an empty string.
std::string OneLine(const char* message) {
  std::string text;
  for (const char* c = message ? message : ""; *c; ++c) {
    bool space = *c == '\n' || *c == '\t' || *c == ' ';
    if (!space) {
      text += *c;
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

core::Result<ConnParams> ParseConnString(std::string_view connString) {
  // c_str() below would end at an embedded NUL and silently drop the rest.
  if (connString.find('\0') != std::string_view::npos)
    return core::Error("invalid connection string: it contains a NUL character");
  std::string text(connString);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> options(PQconninfoParse(text.c_str(), &err));
  if (!options) {
    // Copy the message before freeing it; a null err means libpq could not allocate one.
    std::string message = err ? OneLine(err) : "out of memory";
    PQfreemem(err);
    return core::Error("invalid connection string: " + message);
  }

  ConnParams params;
  std::optional<std::string> sslmode, timeout;
  bool hasEncoding = false;
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
    // Options the string leaves out have a null value here.
    if (!o->val) continue;
    std::string_view keyword = o->keyword;
    if (keyword == "sslmode") {
      sslmode = o->val;
      continue;  // added below, once checked
    }
    if (keyword == "connect_timeout") timeout = o->val;
    if (keyword == "client_encoding") hasEncoding = true;
    params.keywords.emplace_back(keyword);
    params.values.emplace_back(o->val);
  }

  if (!sslmode) {
    if (const char* env = Env("PGSSLMODE")) sslmode = env;
  }
  if (!sslmode) sslmode = "require";
  bool accepted = false;
  for (auto mode : kAcceptedSslModes) accepted = accepted || *sslmode == mode;
  if (!accepted)
    return core::Error("invalid connection string: unsupported sslmode \"" + *sslmode +
                       "\" (accepted: disable, require, verify-ca, verify-full)");
  params.keywords.emplace_back("sslmode");
  params.values.push_back(*sslmode);

  // An explicit keyword would override PGCLIENTENCODING, so UTF8 is added only when neither source
  // names an encoding.
  if (!hasEncoding && !Env("PGCLIENTENCODING")) {
    params.keywords.emplace_back("client_encoding");
    params.values.emplace_back("UTF8");
  }

  if (!timeout) {
    if (const char* env = Env("PGCONNECT_TIMEOUT")) timeout = env;
  }
  if (timeout) {
    int seconds = 0;
    auto [end, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), seconds);
    // The whole text must be a number that fits an int: "10s" stops at the "s" and is refused.
    if (ec != std::errc() || end != timeout->data() + timeout->size())
      return core::Error("invalid connection string: invalid connect_timeout \"" + *timeout + "\"");
    // As libpq: zero or less waits forever, and less than 2 seconds means 2.
    if (seconds > 0) params.connectTimeout = std::chrono::seconds(seconds < 2 ? 2 : seconds);
  }
  return params;
}

}  // namespace dal::pg
