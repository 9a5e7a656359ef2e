#pragma once
// The connection parameters of the pool, read once from PostgreSQL's connection string
// (key=value pairs or a postgres:// / postgresql:// URI) and checked before any
// connection is made.

#include "core/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiz_store::pg {

/// How queries reach the server (`default_query_exec_mode`).
enum class QueryExecMode {
  /// Each query is prepared once per connection under a name and then only bound and
  /// executed. Needs the session to stay on one server connection: not behind a pooler
  /// in transaction or statement mode.
  kCacheStatement,
  /// Each query goes as the unnamed statement (parse, bind, execute in one round trip),
  /// which keeps no state in the session and so works behind any pooler.
  kExec,
};

struct ConnParams {
  // Parallel keyword and value lists for PQconnectStartParams. Keywords the string
  // leaves out are absent, so that libpq fills them from the PG* environment variables
  // and its defaults.
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  /// `connect_timeout` (or PGCONNECT_TIMEOUT), which libpq applies only to blocking
  /// connects: the pool bounds its own non-blocking connects with it.
  std::optional<std::chrono::seconds> connectTimeout;
  /// `pool_max_conns`, the pool's own keyword (as other PostgreSQL pools spell it):
  /// the most connections the pool opens. libpq does not know it and never sees it.
  std::optional<std::size_t> maxConns;
  /// `default_query_exec_mode`, also the pool's own: "cache_statement" (the default) or
  /// "exec".
  QueryExecMode execMode = QueryExecMode::kCacheStatement;
};

/// libpq's message text on one line, without its final line feed.
std::string OneLine(const char* message);

/// The value of `keyword` in `params`, else of the PG environment variable `env` that
/// stands in for it, else "".
std::string Setting(const ConnParams& params, std::string_view keyword, const char* env);

/// Parses `connString`. The sslmode (from the string, else PGSSLMODE) must be
/// "disable", "require", "verify-ca" or "verify-full"; without one the connection uses
/// TLS without verifying the server's certificate ("require"). libpq's other modes
/// ("allow", "prefer") would silently fall back to plain text and are refused. Without a
/// client_encoding (or PGCLIENTENCODING) the connection asks for UTF8.
/// `pool_max_conns` (1 to 10000) and `default_query_exec_mode` ("cache_statement" or
/// "exec") are taken out of the string for the pool. TCP keepalives (after 30 s idle,
/// every 10 s, 3 unanswered) and tcp_user_timeout (30 s) are set unless the string sets
/// them, so that a server or network that dies silently fails the connection instead of
/// holding it open.
core::Result<ConnParams> ParseConnString(std::string_view connString);

}  // namespace quiz_store::pg
