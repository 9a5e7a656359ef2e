#pragma once
// Pool: the connection pool of the quiz store, an executor of statements (DBTX) over
// PostgreSQL connections, one share of them per event loop (core::PerLoop).
//
// - At most MaxConns() connections are open over all loops together: pool_max_conns of
//   the connection string, by default max(4, hardware threads).
// - A connection is lent only to statements running on the loop it belongs to; each
//   statement borrows one for itself and the reading of its result, then gives it back.
//   A broken connection, or one left inside a transaction, is dropped instead.
// - At the maximum, borrowers queue without holding a thread and are served in arrival
//   order over all loops. Borrowing and giving back on a loop take no lock.
// - A new connection tries the string's hosts one at a time (pg/host_attempts.hpp), each
//   for at most connect_timeout, and takes the first that accepts it.
// - Cancelling a statement's context, or its deadline, sends the server a cancel request
//   (off the loops) and returns the context's failure at once. The connection goes back
//   to the pool if the cancelled statement ends within kCancelGrace, and is closed
//   otherwise: it is never lent out with a statement of another still in flight.
// - After Close every call fails with a kClosed failure; connections still lent out are
//   closed when they come back.
//
// Callers run on one of the loops, where their statement runs without leaving the
// thread. A caller on none of them (a test's own io_context) hops onto one of them for
// the statement and gets the result back. Cancelling a call through Asio's
// per-operation cancellation ends it like its context. The loops must run while the pool
// is in use and during Close; the pool must be destroyed before they are.

#include "core/answer_time.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"
#include "core/per_loop.hpp"
#include "quiz_store/dbtx.hpp"
#include "quiz_store/pg/host_attempts.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quiz_store::pg {

class Connection;
class DeadlineWatch;
struct Statement;

struct PoolOptions {
  /// The most connections open at once; 0 means the connection string's
  /// pool_max_conns, else max(4, hardware threads).
  std::size_t maxConns = 0;
};

class Pool final : public DBTX, public std::enable_shared_from_this<Pool> {
 public:
  /// Reads and checks the connection string; connects nothing yet. `loops` must name at
  /// least one loop.
  static core::Result<std::shared_ptr<Pool>> New(const core::Loops& loops,
                                                 std::string_view connString,
                                                 PoolOptions options = {});
  ~Pool() override;

  /// Borrows a connection (opening the first one if need be) and runs the empty
  /// statement on it.
  boost::asio::awaitable<core::Status> Ping(core::Context ctx);
  /// Refuses further calls, wakes the queued borrowers and closes the idle connections
  /// of every loop, returning once they are closed. Call it from any thread while the
  /// loops run. Idempotent.
  void Close();

  boost::asio::awaitable<core::Result<std::int64_t>> Exec(core::Context ctx, SqlText sql,
                                                          Args args) override;
  boost::asio::awaitable<core::Status> Prepare(core::Context ctx, SqlText sql,
                                               std::vector<std::uint32_t> paramTypes) override;
  boost::asio::awaitable<core::Result<Rows>> Query(core::Context ctx, SqlText sql,
                                                   Args args) override;
  boost::asio::awaitable<core::Result<Row>> QueryRow(core::Context ctx, SqlText sql,
                                                     Args args) override;

  std::size_t MaxConns() const { return maxConns_; }
  /// When the server last ran a statement without failing; none before the first.
  std::optional<std::chrono::steady_clock::time_point> LastAnswered() const {
    return answered_.Latest();
  }
  /// How long opening a connection may take beyond its last host's attempt: the
  /// connect_timeout of each host tried before it. Zero for one host or no timeout.
  std::chrono::nanoseconds FailoverAllowance() const;
  struct Stats {
    std::size_t open = 0;     // connections open or being opened, all loops
    std::size_t idle = 0;     // of which waiting in the pool
    std::size_t waiting = 0;  // borrowers queued for a connection
  };
  /// A snapshot; exact while the pool is quiet.
  Stats GetStats() const;

  static core::Error Closed() { return core::Error(core::ErrorKind::kClosed, "pool closed"); }
  /// How long a cancelled statement's connection may take to come back idle.
  static constexpr std::chrono::milliseconds kCancelGrace{250};

 private:
  struct Waiter;
  struct Share;
  using ResultPtr = std::shared_ptr<const ResultSet>;

  Pool(const core::Loops& loops, std::shared_ptr<const ConnParams> params, std::size_t maxConns);

  /// Runs `statement` on the caller's loop, or on one of the loops for a caller off them.
  boost::asio::awaitable<core::Result<ResultPtr>> Run(core::Context ctx, Statement statement);
  /// Borrows a connection on loop `loop`, which the calling coroutine runs on: waiting in
  /// the queue, or opening one, as need be.
  boost::asio::awaitable<core::Result<std::unique_ptr<Connection>>> Acquire(std::size_t loop,
                                                                            core::Context ctx);
  /// The loop's newest idle connection that is still usable, when nobody waits; else null.
  std::unique_ptr<Connection> TakeUsableIdle(std::size_t loop);
  boost::asio::awaitable<core::Result<std::unique_ptr<Connection>>> OpenConnection(
      std::size_t loop, core::Context ctx);
  /// The watch over the deadlines of loop `loop`'s statements; on that loop.
  DeadlineWatch& Deadlines(std::size_t loop);
  /// Waits up to kCancelGrace for the cancelled statement on `conn` to end, then gives
  /// the connection back, or its slot when it did not settle. Runs on loop `loop`.
  static boost::asio::awaitable<void> SettleCancelled(std::shared_ptr<Pool> self, std::size_t loop,
                                                      std::unique_ptr<Connection> conn);

  static boost::asio::awaitable<core::Status> AwaitSignal(std::shared_ptr<Waiter> waiter);
  /// Waits for the waiter's signal until `ctx` ends.
  boost::asio::awaitable<core::Status> AwaitSignalUnder(std::size_t loop, core::Context ctx,
                                                        std::shared_ptr<Waiter> waiter);

  // Everything below runs on the thread of loop `loop`.

  /// Hands a free connection of this loop, or a free slot (a failed open, a dropped
  /// connection) when `conn` is null, to the oldest borrower of all loops; keeps it idle,
  /// or frees the slot, when nobody waits. Closes it after Close.
  void Give(std::size_t loop, std::unique_ptr<Connection> conn);
  /// Serves the loop's first queued borrower with `conn`, or with a slot when null.
  void Grant(Share& share, std::unique_ptr<Connection> conn);
  /// Takes a connection off the loop's idle list, or null.
  std::unique_ptr<Connection> TakeIdle(Share& share);
  void KeepIdle(Share& share, std::unique_ptr<Connection> conn);
  /// Asks loop `to` to send one of its idle connections to the oldest borrower.
  void AskToLend(std::size_t to);
  void PublishFront(Share& share);
  /// Closes the loop's idle connections and wakes its borrowers; after Close.
  void CloseShare(std::size_t loop);

  /// Takes a slot below the maximum; false at the maximum.
  bool TryReserve();
  /// The loop whose first borrower came earliest, or the number of loops when none waits.
  std::size_t OldestWaitingLoop() const;

  const core::Loops loops_;
  const std::shared_ptr<const ConnParams> params_;
  const std::vector<HostAttempt> attempts_;
  const std::size_t maxConns_;
  core::AnswerTime answered_;

  core::PerLoop<Share> shares_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> waiting_{0};       // queued borrowers, all loops
  std::atomic<std::uint64_t> nextTicket_{1};  // 0 stands for "nobody"
};

}  // namespace quiz_store::pg
