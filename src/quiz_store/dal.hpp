#pragma once
// DAL: the quiz store's connection pool and the repositories built over it.

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace quiz_store {

class QuizRepository;

struct DALOptions {
  /// The longest one quiz lookup may take, its wait for a pooled connection included;
  /// zero for no limit. A lookup past it fails as kDeadlineExceeded and its statement is
  /// cancelled on the server (see Pool for what becomes of its connection).
  std::chrono::nanoseconds lookupTimeout{0};
};

class DAL {
 public:
  /// Opens the pool over `connString` (PostgreSQL's key=value or URI form), with a share
  /// of connections on each of `loops`, and pings the server under a 1-second deadline
  /// derived from `ctx`, longer by one connect_timeout for each host of a multi-host
  /// string tried before the last, so that a host that never answers does not fail the
  /// start while the next one would. Blocks the calling thread, which must not be one of
  /// the loops.
  ///
  /// The pool opens at most `pool_max_conns` connections over all loops (a keyword of
  /// the connection string that libpq never sees), by default max(4, hardware threads).
  static core::Result<std::shared_ptr<DAL>> New(const core::Loops& loops, core::Context ctx,
                                                std::string_view connString,
                                                DALOptions options = {});
  virtual ~DAL() = default;

  /// Closes the pool; later lookups fail with the pool's closed failure. `ctx` is ignored.
  /// Call it while the loops run. Destroy the DAL before the loops are: its connections
  /// wait on them.
  virtual core::Status Close(core::Context ctx) = 0;
  virtual QuizRepository& QuizRepo() = 0;

  /// Runs the empty statement on a pooled connection under `ctx` (a readiness check).
  virtual boost::asio::awaitable<core::Status> Ping(core::Context ctx) = 0;
  /// When the server last ran a statement (a lookup or a ping) without failing; none
  /// before the first.
  virtual std::optional<std::chrono::steady_clock::time_point> LastAnswered() const {
    return std::nullopt;
  }
  struct PoolStats {
    std::size_t inUse = 0;    // connections lent out or being opened
    std::size_t idle = 0;     // connections waiting in the pool
    std::size_t waiting = 0;  // lookups queued for a connection
    std::size_t max = 0;      // the most connections the pool opens
  };
  /// A snapshot of the pool; cheap, for scrapes.
  virtual PoolStats Stats() const = 0;
};

}  // namespace quiz_store
