#pragma once
// Pool: the connection pool of the quiz store, an executor of statements (DBTX) over
// PostgreSQL connections driven on the service's io_context.
//
// - Connections are opened on demand, up to MaxConns(): pool_max_conns of the
//   connection string, by default max(4, hardware threads). Idle connections are kept
//   until Close, newest reused first.
// - Each statement borrows one connection for itself and the reading of its result,
//   then gives it back. A broken connection, or one left inside a transaction, is
//   dropped instead, and a waiting borrower may open a new one in its place.
// - When all connections are busy, borrowers queue (first come, first served) without
//   holding a thread.
// - Cancelling a statement's context sends the server a cancel request, drops the
//   connection and returns the cancellation failure.
// - After Close every call fails with a kClosed failure; connections still lent out are
//   closed when they come back.
//
// Safe for concurrent use from any thread; callers run on a strand (see
// core/asio_context.hpp). The pool must be closed, and every call finished, before the
// io_context is destroyed.

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"
#include "dal/sqlcgen/dbtx.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace dal::pg {

struct ConnParams;
class Connection;
struct Statement;

struct PoolOptions {
  /// The most connections open at once; 0 means the connection string's
  /// pool_max_conns, else max(4, hardware threads).
  std::size_t maxConns = 0;
};

class Pool final : public sqlcgen::DBTX, public std::enable_shared_from_this<Pool> {
 public:
  /// Reads and checks the connection string; connects nothing yet.
  /// Connections are opened on the loop of the coroutine that needs one.
  static core::Result<std::shared_ptr<Pool>> New(const core::Loops& loops,
                                                 std::string_view connString,
                                                 PoolOptions options = {});
  ~Pool() override;

  /// Borrows a connection (opening the first one if need be) and runs the empty
  /// statement on it.
  boost::asio::awaitable<core::Status> Ping(core::Context ctx);
  /// Closes the idle connections and refuses further calls. Idempotent.
  void Close();

  boost::asio::awaitable<core::Result<std::int64_t>> Exec(core::Context ctx, std::string sql,
                                                          sqlcgen::Args args) override;
  boost::asio::awaitable<core::Status> Prepare(core::Context ctx, std::string sql,
                                               std::vector<std::uint32_t> paramTypes) override;
  boost::asio::awaitable<core::Result<sqlcgen::Rows>> Query(core::Context ctx, std::string sql,
                                                            sqlcgen::Args args) override;
  boost::asio::awaitable<core::Result<sqlcgen::Row>> QueryRow(core::Context ctx, std::string sql,
                                                              sqlcgen::Args args) override;

  std::size_t MaxConns() const { return maxConns_; }
  struct Stats {
    std::size_t open = 0;     // connections open or being opened
    std::size_t idle = 0;     // of which waiting in the pool
    std::size_t waiting = 0;  // borrowers queued for a connection
  };
  Stats GetStats() const;

  static core::Error Closed() { return core::Error(core::ErrorKind::kClosed, "pool closed"); }

 private:
  struct Waiter;
  using ResultPtr = std::shared_ptr<const sqlcgen::ResultSet>;

  Pool(std::shared_ptr<const ConnParams> params, std::size_t maxConns);

  boost::asio::awaitable<core::Result<ResultPtr>> Run(core::Context ctx, Statement statement);
  boost::asio::awaitable<core::Result<std::unique_ptr<Connection>>> Acquire(core::Context ctx);
  boost::asio::awaitable<core::Result<std::unique_ptr<Connection>>> OpenConnection(
      core::Context ctx);
  /// Takes back a lent connection: reused (handed to the first waiter, or kept idle)
  /// when `reusable`, else closed.
  void Release(std::unique_ptr<Connection> conn, bool reusable);
  /// Gives up a reserved slot (a failed open, a dropped connection) and lets the first
  /// waiter try in its place. Called with mu_ held; returns the waiter to wake. After
  /// Close the queue is empty and stays so, so the slot is simply freed.
  std::shared_ptr<Waiter> FreeSlotLocked();
  static void Wake(const std::shared_ptr<Waiter>& waiter);
  static boost::asio::awaitable<core::Status> AwaitSignal(std::shared_ptr<Waiter> waiter);
  /// Waits for the waiter's signal until `ctx` ends.
  static boost::asio::awaitable<core::Status> AwaitSignalUnder(core::Context ctx,
                                                               std::shared_ptr<Waiter> waiter);

  const std::shared_ptr<const ConnParams> params_;
  const std::size_t maxConns_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::size_t open_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace dal::pg
