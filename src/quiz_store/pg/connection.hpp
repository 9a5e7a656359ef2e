#pragma once
// Connection: one PostgreSQL connection driven without blocking on an Asio
// io_context. libpq does the protocol; its socket is watched through a duplicate of it
// (a stream_descriptor while connecting, then a SocketWatch, which reads the answers as
// they arrive), so Asio never closes (nor deregisters) libpq's own descriptor. Include
// from .cpp files only.
//
// A Connection is used by one coroutine at a time; the pool hands it over. Its socket
// waits on one io_context; MoveTo hands it to another.

#include "core/context.hpp"
#include "core/error.hpp"
#include "quiz_store/dbtx.hpp"
#include "quiz_store/pg/conn_params.hpp"
#include "quiz_store/pg/socket_watch.hpp"
#include "quiz_store/sql_text.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>

struct pg_conn;
struct pg_result;

namespace quiz_store::pg {

/// One statement to run: an extended-protocol query with its parameters, a parse
/// check of a statement, or a simple-protocol statement (no parameters; the ping).
struct Statement {
  enum class Kind { kQuery, kPrepare, kSimple };
  Kind kind = Kind::kQuery;
  SqlText sql{std::string()};
  Args args;
  std::vector<std::uint32_t> paramTypes;  // kPrepare only
};

class Connection {
 public:
  /// Connects (TCP or unix socket, TLS, start-up, authentication) without blocking.
  /// Cancelling the awaiting operation abandons the attempt.
  static boost::asio::awaitable<core::Result<std::unique_ptr<Connection>>> Open(
      boost::asio::any_io_executor executor, std::shared_ptr<const ConnParams> params);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Sends `statement`, waits for all its results and returns the first one (or its
  /// failure). Before each wait for the server it checks `ctx`, and returns its failure
  /// once it has ended. Ending the wait (AbortWait, or cancelling the awaiting operation)
  /// leaves the statement running on the server: the connection is then not Idle() and
  /// must be dropped after Cancel().
  boost::asio::awaitable<core::Result<std::shared_ptr<const ResultSet>>> Run(Statement statement,
                                                                             core::Context ctx);
  /// After a Run whose wait was ended: reads the rest of the statement's answers (once
  /// cancelled, its failure), so that the connection is Idle() again; a failure when it
  /// is not. Cancelling the awaiting operation ends it early.
  boost::asio::awaitable<core::Status> Settle();
  /// Ends the wait of Run in progress. Call it on the executor that runs Run.
  void AbortWait() {
    if (watch_) watch_->Cancel();
  }
  /// Stops waiting on the current io_context: the duplicate socket is closed there.
  /// Call it, with no Run in progress, on the thread of the io_context it leaves.
  void Detach();
  /// Waits on `executor`'s io_context from now on; call it on that io_context's thread
  /// after Detach. False when no socket could be had (the connection is then unusable).
  bool Attach(boost::asio::any_io_executor executor);

  /// True when the connection is healthy and no statement is in flight: it may be
  /// reused.
  bool Idle() const;
  /// True while a statement is in flight on a live connection.
  bool Busy() const;
  /// Before reuse of a connection that sat idle: reads what the server sent meanwhile
  /// (a notice, or its closing of the connection) without waiting. A connection whose
  /// last answer came in less than kRecentlyAnswered ago is taken as it is: under load
  /// that is every reuse, and the look costs a system call per statement, while a
  /// server ending the session within that moment is no different from one ending it
  /// during the statement (which fails either way).
  bool StillUsable();
  static constexpr std::chrono::microseconds kRecentlyAnswered{1000};
  /// Asks the server to abort the statement in flight. The cancel request goes out on a
  /// connection of its own, from a short-lived helper thread, so no I/O thread waits.
  void Cancel();

 private:
  Connection(pg_conn* conn, boost::asio::any_io_executor executor, QueryExecMode execMode);

  /// Flushes what was sent and reads every result of it.
  boost::asio::awaitable<core::Result<std::shared_ptr<const ResultSet>>> Answer(core::Context ctx);
  boost::asio::awaitable<core::Status> Flush(core::Context ctx);
  /// Waits for the socket to be writable (the caller checks its context first, and
  /// reads an ended wait with WaitEnded).
  boost::asio::awaitable<std::tuple<boost::system::error_code>> Writable();
  /// Reads the answer in flight until it is complete (see ReadStep), or the read fails
  /// (readFailed_), or the wait ends.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> ReadAnswer();
  /// One look at the socket for ReadAnswer, run by the reactor: reads what arrived and
  /// takes the results libpq has made of it.
  static SocketWatch::Step ReadStep(void* self, bool starting);
  /// Takes every result libpq has ready into answer_ (the first failure, or else the
  /// first result); true once the last result of the statement has been taken.
  bool TakeResults();
  static core::Error WaitEnded(const boost::system::error_code& ec, const core::Context& ctx);
  core::Error ConnectionFailure(std::string_view what) const;
  /// `failure` with advice when the last statement failed because the server session
  /// does not hold this connection's prepared statements.
  core::Error WithPoolerHint(core::Error failure) const;

  static constexpr std::string_view kDuplicatePrepared = "42P05";
  static constexpr std::string_view kNoSuchPrepared = "26000";

  pg_conn* conn_;
  boost::asio::any_io_executor executor_;  // of the loop the socket is watched on
  std::unique_ptr<SocketWatch> watch_;     // null once detached
  // The answer being read, and whether reading it failed (in ReadStep).
  std::unique_ptr<pg_result, void (*)(pg_result*)> answer_{nullptr, nullptr};
  bool readFailed_ = false;
  bool ended_ = false;                                // the server said it ends the session
  std::chrono::steady_clock::time_point answeredAt_;  // when the last answer was read
  std::string lastSqlState_;                          // of the last failed statement
  const QueryExecMode execMode_;
  // Statements prepared on this connection: text -> parameter types and name. Bounded,
  // since each costs the server memory for the connection's lifetime. Found by the
  // hash a SqlText carries, and then by the whole text.
  struct PreparedText {
    std::string text;
    std::size_t hash = 0;
  };
  struct PreparedHash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the library looks it up
    std::size_t operator()(const PreparedText& key) const { return key.hash; }
    std::size_t operator()(const SqlText& sql) const { return sql.Hash(); }
  };
  struct SameText {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the library looks it up
    bool operator()(const PreparedText& a, const PreparedText& b) const { return a.text == b.text; }
    bool operator()(const SqlText& a, const PreparedText& b) const { return a.View() == b.text; }
    bool operator()(const PreparedText& a, const SqlText& b) const { return a.text == b.View(); }
  };
  struct Prepared {
    std::vector<unsigned int> types;  // libpq's Oid
    std::string name;
  };
  static constexpr std::size_t kMaxPrepared = 64;
  std::unordered_map<PreparedText, Prepared, PreparedHash, SameText> prepared_;
  std::uint64_t statementsNamed_ = 0;
};

}  // namespace quiz_store::pg
