/*
 * Turns a connection string into the keyword and value lists handed to libpq, plus the settings
 * the pool applies itself. ParseConnString first cuts the pool's two keywords out of a copy of the
 * text, because libpq refuses a string with keywords it does not know, and then lets libpq parse
 * the rest. Only what the string gave is copied over; sslmode, encoding and liveness settings are
 * added after that, each giving way to a value from the string. Any value that fails its check
 * ends the parse with an error, so a caller gets a complete ConnParams or none.
 */
#include "quiz_store/pg/conn_params.hpp"

#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace quiz_store::pg {
namespace {

constexpr std::array<std::string_view, 4> kAcceptedSslModes = {"disable", "require", "verify-ca",
                                                               "verify-full"};

// PQconninfoParse returns one allocated array, which has to go back to libpq as a whole.
struct OptionsDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// A variable that is set but empty counts as unset, so callers fall through to their own default.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The pool's own keywords: taken out of the string before libpq reads it.
constexpr std::string_view kPoolMaxConns = "pool_max_conns";
constexpr std::string_view kExecMode = "default_query_exec_mode";

// libpq's own defaults leave keepalives to the kernel (two hours idle), and send data
// on a dead link for as long as the kernel retransmits (about fifteen minutes); these
// notice a silent server within about a minute. libpq reads no variable for them, so
// only the string can override them.
struct KeywordDefault {
  std::string_view keyword, value;
};
// With 30 seconds idle and then 3 probes 10 seconds apart, a silent peer is given up after 30 + 3
// * 10 = 60 seconds.
constexpr std::array<KeywordDefault, 4> kLivenessDefaults = {{
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "30000"},  // milliseconds
}};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Takes `keyword` out of a URI's query ("?a=1&pool_max_conns=8").
std::optional<std::string> TakeFromUri(std::string& text, std::string_view keyword) {
  auto query = text.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::optional<std::string> value;
  std::string kept;
  std::size_t start = query + 1;
  // A text ending in '?' or '&' makes one last pass with start equal to the size, which finds an
  // empty pair and ends the loop.
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string_view pair(text.data() + start, end - start);
    // The '=' must follow the keyword directly, or a longer name that merely begins with it would
    // match. If the keyword is repeated, the last value wins.
    if (pair.starts_with(keyword) && pair.size() > keyword.size() && pair[keyword.size()] == '=') {
      value = std::string(pair.substr(keyword.size() + 1));
    } else if (!pair.empty()) {
      if (!kept.empty()) kept += '&';
      kept += pair;
    }
    start = end + 1;
  }
  // The text stays untouched unless the keyword was found. "/db?a=1&pool_max_conns=8" becomes
  // "/db?a=1", while "/db?pool_max_conns=8" loses its '?' too and becomes "/db".
  if (value) text = text.substr(0, kept.empty() ? query : query + 1) + kept;
  return value;
}

// Takes `keyword` out of key=value pairs, read as libpq reads them: values unquoted or
// in single quotes, with backslash escapes. A string that does not read is left for
// libpq to refuse.
std::optional<std::string> TakeFromPairs(std::string& text, std::string_view keyword) {
  // Every pair is read in full, even those of other keywords, so that the keyword's text inside
  // another pair's quoted value is not taken for a pair.
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    if (pos == text.size()) break;
    const std::size_t pairStart = pos;
    while (pos < text.size() && text[pos] != '=' && !IsSpace(text[pos])) ++pos;
    std::string name = text.substr(pairStart, pos - pairStart);
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    if (pos == text.size() || text[pos] != '=') return std::nullopt;
    ++pos;
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '\'') {
      for (++pos;; ++pos) {
        if (pos >= text.size()) return std::nullopt;
        // The escaped character is added as it stands, so \' puts a quote into the value instead
        // of ending it.
        if (text[pos] == '\\' && pos + 1 < text.size()) {
          value += text[++pos];
        } else if (text[pos] == '\'') {
          ++pos;
          break;
        } else {
          value += text[pos];
        }
      }
    } else {
      for (; pos < text.size() && !IsSpace(text[pos]); ++pos) {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        value += text[pos];
      }
    }
    if (name == keyword) {
      // The spaces around the pair stay, which keeps its neighbours apart: "host=a
      // pool_max_conns=8 dbname=b" leaves two spaces between the others.
      text.erase(pairStart, pos - pairStart);
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> Take(std::string& text, std::string_view keyword) {
  const bool uri = text.starts_with("postgres://") || text.starts_with("postgresql://");
  return uri ? TakeFromUri(text, keyword) : TakeFromPairs(text, keyword);
}

}  // namespace

// Each run of line feeds, tabs and spaces becomes one space, and none is kept at either end:
// "a\n\tb\n" gives "a b". A null message gives an empty string.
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

// A keyword present in the lists wins even when its value is empty; the environment is asked only
// when it is absent.
std::string Setting(const ConnParams& params, std::string_view keyword, const char* env) {
  for (std::size_t i = 0; i < params.keywords.size(); ++i)
    if (params.keywords[i] == keyword) return params.values[i];
  const char* value = std::getenv(env);
  return value ? value : "";
}

core::Result<ConnParams> ParseConnString(std::string_view connString) {
  // The text reaches libpq as a C string, so everything after a NUL would be dropped unnoticed.
  if (connString.find('\0') != std::string_view::npos)
    return core::Error("invalid connection string: it contains a NUL character");
  std::string text(connString);
  std::optional<std::string> maxConns = Take(text, kPoolMaxConns);
  std::optional<std::string> execMode = Take(text, kExecMode);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsDeleter> options(PQconninfoParse(text.c_str(), &err));
  if (!options) {
    // The message is copied before its buffer is freed; libpq leaves it null when it ran out of
    // memory.
    std::string message = err ? OneLine(err) : "out of memory";
    PQfreemem(err);
    return core::Error("invalid connection string: " + message);
  }

  ConnParams params;
  std::optional<std::string> sslmode, timeout;
  bool hasEncoding = false;
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
    // libpq lists every keyword it knows, with a null value for those the string did not give.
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
  // Added even when it came from PGSSLMODE, so that libpq connects with exactly the mode checked
  // here.
  params.keywords.emplace_back("sslmode");
  params.values.push_back(*sslmode);

  if (!hasEncoding && !Env("PGCLIENTENCODING")) {
    params.keywords.emplace_back("client_encoding");
    params.values.emplace_back("UTF8");
  }

  for (const auto& d : kLivenessDefaults) {
    bool given = false;
    for (const auto& k : params.keywords) given = given || k == d.keyword;
    if (given) continue;
    params.keywords.emplace_back(d.keyword);
    params.values.emplace_back(d.value);
  }

  // A timeout from the environment sets only connectTimeout and is not added to the lists.
  if (!timeout) {
    if (const char* env = Env("PGCONNECT_TIMEOUT")) timeout = env;
  }
  if (timeout) {
    int seconds = 0;
    auto [end, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), seconds);
    // The whole text must be a number that fits: "10s", an empty value and an overflow are all
    // refused.
    if (ec != std::errc() || end != timeout->data() + timeout->size())
      return core::Error("invalid connection string: invalid connect_timeout \"" + *timeout + "\"");
    // As libpq: zero or less waits forever, and less than 2 seconds means 2.
    if (seconds > 0) params.connectTimeout = std::chrono::seconds(seconds < 2 ? 2 : seconds);
  }
  if (maxConns) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(maxConns->data(), maxConns->data() + maxConns->size(), n);
    // Since n is unsigned, from_chars rejects a minus sign, so "-1" fails as a parse error and "0"
    // fails the range check.
    if (ec != std::errc() || end != maxConns->data() + maxConns->size() || n < 1 || n > 10000)
      return core::Error("invalid connection string: invalid pool_max_conns \"" + *maxConns +
                         "\" (1 to 10000)");
    params.maxConns = n;
  }
  if (execMode) {
    if (*execMode == "cache_statement") {
      params.execMode = QueryExecMode::kCacheStatement;
    } else if (*execMode == "exec") {
      params.execMode = QueryExecMode::kExec;
    } else {
      return core::Error("invalid connection string: invalid default_query_exec_mode \"" +
                         *execMode + "\" (accepted: cache_statement, exec)");
    }
  }
  return params;
}

}  // namespace quiz_store::pg
