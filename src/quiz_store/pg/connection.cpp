#include "quiz_store/pg/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <fcntl.h>
#include <libpq-fe.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quiz_store::pg {
namespace asio = boost::asio;
using WaitType = asio::posix::stream_descriptor::wait_type;

namespace {

struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The name of the `serial`th statement prepared on a connection: its text and parameter
// types, then the serial. The first part makes a name mean the same statement on every
// connection of every process: a session moved onto a server connection another
// session prepared on (behind a pooler in transaction mode) then finds under that name
// its own statement or none, never another one that would fail on its parameters or,
// worse, answer with other rows. The serial keeps a name unused on its own session: a
// preparation abandoned at its deadline may still have been made there.
std::string StatementName(std::string_view sql, std::span<const Oid> types, std::uint64_t serial) {
  std::string text(sql);
  for (const Oid type : types) {
    text += '\0';
    text += std::to_string(type);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // 96 bits and the serial keep the name within PostgreSQL's 63 bytes.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "quiz_assets_";
  for (std::size_t i = 0; i < 12; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  return name + "_" + std::to_string(serial);
}

// "ERROR: relation "quiz" does not exist (SQLSTATE 42P01)"; results that libpq made up
// itself (a lost connection) carry only their message.
core::Error StatementFailure(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (!primary) {
    std::string text = OneLine(PQresultErrorMessage(result));
    return core::Error(text.empty() ? std::string(PQresStatus(PQresultStatus(result))) : text);
  }
  std::string text = severity ? std::string(severity) + ": " : std::string();
  text += primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  return core::Error(text);
}

class PgResultSet final : public ResultSet {
 public:
  explicit PgResultSet(ResultPtr result) : result_(std::move(result)) {}
  int RowCount() const override { return PQntuples(result_.get()); }
  int ColumnCount() const override { return PQnfields(result_.get()); }
  std::string_view ColumnName(int column) const override {
    const char* name = PQfname(result_.get(), column);
    return name ? name : "";
  }
  std::optional<std::string_view> Value(int row, int column) const override {
    if (PQgetisnull(result_.get(), row, column)) return std::nullopt;
    return std::string_view(PQgetvalue(result_.get(), row, column),
                            static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  }
  std::int64_t RowsAffected() const override {
    const char* n = PQcmdTuples(result_.get());
    return n && *n ? std::strtoll(n, nullptr, 10) : 0;
  }

 private:
  ResultPtr result_;
};

// Notices and warnings would otherwise go to standard error, past the service's logger.
void IgnoreNotice(void*, const PGresult*) {}

bool Fatal(const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

core::Error WaitFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return core::Error::Canceled();
  return core::Error("waiting for the server: " + ec.message());
}

// libpq looks host names up with a blocking getaddrinfo inside PQconnectPoll, which would
// stall an I/O thread for as long as the resolver takes. A single host name is therefore
// resolved here, on Asio's resolver thread, and handed to libpq as `hostaddr` (the name
// itself stays `host`, for TLS verification and the password file), once per address so
// that libpq still tries them in turn. Addresses, socket paths, host lists and strings
// that already give `hostaddr` go to libpq unchanged.
asio::awaitable<core::Result<std::shared_ptr<const ConnParams>>> WithResolvedHost(
    asio::any_io_executor executor, std::shared_ptr<const ConnParams> params) {
  const std::string host = Setting(*params, "host", "PGHOST");
  boost::system::error_code numeric;
  asio::ip::make_address(host, numeric);
  if (host.empty() || !numeric || host.front() == '/' || host.front() == '@' ||
      host.find(',') != std::string::npos || !Setting(*params, "hostaddr", "PGHOSTADDR").empty())
    co_return params;

  asio::ip::tcp::resolver resolver(executor);
  auto [ec, found] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Error("could not translate host name \"" + host + "\": " + ec.message());
  std::string hosts, addrs;
  std::set<std::string> seen;
  for (const auto& entry : found) {
    std::string addr = entry.endpoint().address().to_string();
    if (!seen.insert(addr).second) continue;
    hosts += (hosts.empty() ? "" : ",") + host;
    addrs += (addrs.empty() ? "" : ",") + addr;
  }
  if (addrs.empty()) co_return core::Error("could not translate host name \"" + host + "\"");

  auto resolved = std::make_shared<ConnParams>(*params);
  bool hostGiven = false;
  for (std::size_t i = 0; i < resolved->keywords.size(); ++i)
    if (resolved->keywords[i] == "host") {
      resolved->values[i] = hosts;
      hostGiven = true;
    }
  if (!hostGiven) {
    resolved->keywords.emplace_back("host");
    resolved->values.push_back(hosts);
  }
  resolved->keywords.emplace_back("hostaddr");
  resolved->values.push_back(addrs);
  co_return std::shared_ptr<const ConnParams>(std::move(resolved));
}

// Points `socket` at a fresh duplicate of libpq's current socket. Returns what failed,
// or nothing.
std::string WatchDuplicate(asio::posix::stream_descriptor& socket, PGconn* conn) {
  boost::system::error_code ec;
  socket.close(ec);
  int fd = PQsocket(conn);
  int dup = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::string("no socket: ") + std::strerror(errno);
  socket.assign(dup, ec);
  if (!ec) return {};
  ::close(dup);
  return ec.message();
}

}  // namespace

Connection::Connection(PGconn* conn, asio::any_io_executor executor, QueryExecMode execMode)
    : conn_(conn), execMode_(execMode) {
  answer_ = decltype(answer_)(nullptr, PQclear);
  Attach(std::move(executor));
  // A server ending the session between statements (shutdown, pg_terminate_backend)
  // says so with a FATAL message, which libpq hands over as a notice.
  PQsetNoticeReceiver(
      conn_,
      [](void* self, const PGresult* notice) {
        if (Fatal(notice)) static_cast<Connection*>(self)->ended_ = true;
      },
      this);
}

Connection::~Connection() {
  // The watch holds a duplicate: libpq's own descriptor is left to PQfinish.
  watch_.reset();
  answer_.reset();
  PQfinish(conn_);
}

asio::awaitable<core::Result<std::unique_ptr<Connection>>> Connection::Open(
    asio::any_io_executor executor, std::shared_ptr<const ConnParams> requested) {
  auto resolved = co_await WithResolvedHost(executor, std::move(requested));
  if (!resolved) co_return resolved.error();
  std::shared_ptr<const ConnParams> params = std::move(*resolved);
  std::vector<const char*> keywords, values;
  for (std::size_t i = 0; i < params->keywords.size(); ++i) {
    keywords.push_back(params->keywords[i].c_str());
    values.push_back(params->values[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  std::unique_ptr<PGconn, ConnDeleter> conn(
      PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) co_return core::Error("connecting: out of memory");
  if (PQstatus(conn.get()) == CONNECTION_BAD)
    co_return core::Error(OneLine(PQerrorMessage(conn.get())));
  PQsetNoticeReceiver(conn.get(), IgnoreNotice, nullptr);

  asio::posix::stream_descriptor socket(executor);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) co_return core::Error(OneLine(PQerrorMessage(conn.get())));
    // libpq may have moved to another socket (the next host or address, a retry
    // without GSS encryption), possibly under the same number: watch a fresh duplicate
    // of the current one each time.
    if (auto failure = WatchDuplicate(socket, conn.get()); !failure.empty())
      co_return core::Error("connecting: " + failure);
    auto [waited] = co_await socket.async_wait(
        state == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write,
        asio::as_tuple(asio::use_awaitable));
    if (waited) co_return WaitFailure(waited).Wrap("connecting");
    state = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0)
    co_return core::Error(OneLine(PQerrorMessage(conn.get())));

  // From here on the connection's own watch reads the socket.
  socket.close();
  std::unique_ptr<Connection> c(new Connection(conn.release(), executor, params->execMode));
  if (!c->watch_) co_return core::Error("connecting: no socket to watch");
  // Timestamps are read in the ISO output form; a server configured otherwise is told.
  const char* dateStyle = PQparameterStatus(c->conn_, "DateStyle");
  if (!dateStyle || std::strncmp(dateStyle, "ISO", 3) != 0) {
    auto run = c->Run(Statement{Statement::Kind::kSimple, "SET DateStyle TO ISO", {}, {}},
                      core::Context());
    auto set = co_await std::move(run);
    if (!set) co_return set.error().Wrap("setting DateStyle");
  }
  co_return c;
}

core::Error Connection::ConnectionFailure(std::string_view what) const {
  return core::Error(std::string(what) + ": " + OneLine(PQerrorMessage(conn_)));
}

asio::awaitable<std::tuple<boost::system::error_code>> Connection::Writable() {
  if (!watch_) co_return std::make_tuple(boost::system::error_code(asio::error::bad_descriptor));
  co_return co_await watch_->AsyncWritable(executor_, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::tuple<boost::system::error_code>> Connection::ReadAnswer() {
  if (!watch_) co_return std::make_tuple(boost::system::error_code(asio::error::bad_descriptor));
  co_return co_await watch_->AsyncRead(executor_, &Connection::ReadStep, this,
                                       asio::as_tuple(asio::use_awaitable));
}

namespace {

// Whether a read of `fd` would find something: data, the peer's end (EOF) or an error.
// A look with MSG_PEEK rather than FIONREAD, which counts bytes only: an end that arrived
// while no wait was queued raises no new readiness, and missed here it would hold the
// statement until its deadline.
bool SocketHasSomething(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

SocketWatch::Step Connection::ReadStep(void* self, bool starting) {
  auto* c = static_cast<Connection*>(self);
  const int fd = PQsocket(c->conn_);
  // As the wait starts, nothing says that anything arrived (the answer is usually still
  // to come): look rather than read.
  if (starting && !SocketHasSomething(fd)) return SocketWatch::Step::kMore;
  for (;;) {
    if (!PQconsumeInput(c->conn_)) {
      c->readFailed_ = true;
      return SocketWatch::Step::kReadSome;
    }
    // The statement's last result ends its answer; the server sends nothing more until
    // the next statement, whose answer arrives as new data.
    if (c->TakeResults()) return SocketWatch::Step::kReadAll;
    // libpq reads a long answer in pieces: what it left in the socket (or the peer's end
    // right behind it) is read now, since nothing new may arrive to say that it is there.
    if (!SocketHasSomething(fd)) return SocketWatch::Step::kMore;
  }
}

bool Connection::TakeResults() {
  while (!PQisBusy(conn_)) {
    ResultPtr result(PQgetResult(conn_));
    if (!result) return true;
    const bool failed = PQresultStatus(result.get()) == PGRES_FATAL_ERROR;
    if (!answer_ || (failed && PQresultStatus(answer_.get()) != PGRES_FATAL_ERROR))
      answer_.reset(result.release());
  }
  return false;
}

core::Error Connection::WaitEnded(const boost::system::error_code& ec, const core::Context& ctx) {
  if (ec == asio::error::operation_aborted && ctx.Err()) return *ctx.Err();
  return WaitFailure(ec);
}

asio::awaitable<core::Status> Connection::Flush(core::Context ctx) {
  for (;;) {
    int pending = PQflush(conn_);
    if (pending == 0) co_return core::Ok();
    if (pending < 0) co_return ConnectionFailure("sending the statement");
    if (auto ended = ctx.Err()) co_return *ended;
    if (auto [ec] = co_await Writable(); ec) co_return WaitEnded(ec, ctx);
    // Keep reading too, so that a server writing to us meanwhile does not stall.
    if (!PQconsumeInput(conn_)) co_return ConnectionFailure("reading the answer");
  }
}

asio::awaitable<core::Result<std::shared_ptr<const ResultSet>>> Connection::Run(Statement statement,
                                                                                core::Context ctx) {
  // Held inline for the few parameters a statement has: no allocation per statement.
  boost::container::small_vector<Oid, 8> types;
  boost::container::small_vector<const char*, 8> values;
  types.reserve(statement.args.size());
  values.reserve(statement.args.size());
  for (const auto& p : statement.args) {
    // libpq reads text parameters up to their first NUL: a value holding one would be
    // cut short, and a cut account id could name another account.
    if (p.text && p.text->find('\0') != std::string::npos)
      co_return core::Error(core::ErrorKind::kInvalidValue,
                            "parameter $" + std::to_string(values.size() + 1) +
                                " contains a NUL byte, which PostgreSQL text cannot hold");
    types.push_back(p.typeOid);
    values.push_back(p.text ? p.text->c_str() : nullptr);
  }
  const int count = static_cast<int>(values.size());

  if (statement.kind == Statement::Kind::kPrepare) {
    types.assign(statement.paramTypes.begin(), statement.paramTypes.end());
    if (!PQsendPrepare(conn_, "", statement.sql.CStr(), static_cast<int>(types.size()),
                       types.data()))
      co_return ConnectionFailure("sending the statement");
    co_return co_await Answer(ctx);
  }
  if (statement.kind == Statement::Kind::kSimple) {
    if (!PQsendQuery(conn_, statement.sql.CStr()))
      co_return ConnectionFailure("sending the statement");
    co_return co_await Answer(ctx);
  }

  // Queries are prepared once per connection under a name of their own, so that later
  // runs skip the server's parsing and planning: one round trip with Bind and Execute.
  // In exec mode, past the cache's bound, and for a text already prepared with other
  // parameter types, they go as the unnamed statement instead.
  for (int attempt = 0;; ++attempt) {
    auto known = prepared_.find(statement.sql);
    if (execMode_ == QueryExecMode::kExec ||
        (known == prepared_.end() && prepared_.size() >= kMaxPrepared) ||
        (known != prepared_.end() &&
         !std::equal(known->second.types.begin(), known->second.types.end(), types.begin(),
                     types.end()))) {
      if (!PQsendQueryParams(conn_, statement.sql.CStr(), count, types.data(), values.data(),
                             nullptr, nullptr, /*text=*/0))
        co_return ConnectionFailure("sending the statement");
      co_return co_await Answer(ctx);
    }
    if (known == prepared_.end()) {
      std::string name = StatementName(statement.sql.View(), types, ++statementsNamed_);
      if (!PQsendPrepare(conn_, name.c_str(), statement.sql.CStr(), count, types.data()))
        co_return ConnectionFailure("sending the statement");
      auto parsed = co_await Answer(ctx);
      if (!parsed) co_return WithPoolerHint(parsed.error());
      known = prepared_
                  .emplace(PreparedText{std::string(statement.sql.View()), statement.sql.Hash()},
                           Prepared{{types.begin(), types.end()}, std::move(name)})
                  .first;
    }
    if (!PQsendQueryPrepared(conn_, known->second.name.c_str(), count, values.data(), nullptr,
                             nullptr, /*text=*/0))
      co_return ConnectionFailure("sending the statement");
    auto answer = co_await Answer(ctx);
    // A table changed under the prepared statement ("cached plan must not change result
    // type"): the server refused before running it, so prepare it afresh and run again.
    if (!answer && attempt == 0 && lastSqlState_ == "0A000" && Idle()) {
      std::string deallocate = "DEALLOCATE " + known->second.name;
      prepared_.erase(known);
      if (!PQsendQuery(conn_, deallocate.c_str()))
        co_return ConnectionFailure("sending the statement");
      if (auto dropped = co_await Answer(ctx); !dropped) co_return dropped.error();
      continue;
    }
    // Not on this server session after all: prepare it again next time.
    if (!answer && lastSqlState_ == kNoSuchPrepared) prepared_.erase(known);
    if (!answer) co_return WithPoolerHint(answer.error());
    co_return answer;
  }
}

core::Error Connection::WithPoolerHint(core::Error failure) const {
  // A statement this connection prepared is missing, or one it never prepared exists:
  // the session moves between server connections, as behind a pooler in transaction
  // mode. Say what fixes it rather than only what the server saw.
  if (lastSqlState_ != kDuplicatePrepared && lastSqlState_ != kNoSuchPrepared) return failure;
  return core::Error(failure.Kind(), failure.Text() +
                                         " (behind a connection pooler in transaction mode, set "
                                         "default_query_exec_mode=exec in the connection string)");
}

asio::awaitable<core::Result<std::shared_ptr<const ResultSet>>> Connection::Answer(
    core::Context ctx) {
  lastSqlState_.clear();
  // A statement nearly always goes out whole at once; waiting for room is for the rest.
  if (const int pending = PQflush(conn_); pending != 0) {
    if (pending < 0) co_return ConnectionFailure("sending the statement");
    if (auto flushed = co_await Flush(ctx); !flushed) co_return flushed.error();
  }

  // Every result is read, so that the connection is idle again; the first failure, or
  // else the first result, is the answer.
  answer_.reset();
  readFailed_ = false;
  while (!TakeResults()) {
    if (auto ended = ctx.Err()) co_return *ended;
    if (auto [ec] = co_await ReadAnswer(); ec) co_return WaitEnded(ec, ctx);
    if (readFailed_) co_return ConnectionFailure("reading the answer");
  }
  ResultPtr answer(answer_.release());
  answeredAt_ = std::chrono::steady_clock::now();
  if (!answer) co_return core::Error("the server sent no result");
  switch (PQresultStatus(answer.get())) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      // One per statement: from the event loop's recycled blocks rather than malloc.
      co_return std::allocate_shared<PgResultSet>(boost::asio::recycling_allocator<PgResultSet>(),
                                                  std::move(answer));
    default:
      if (const char* state = PQresultErrorField(answer.get(), PG_DIAG_SQLSTATE))
        lastSqlState_ = state;
      co_return StatementFailure(answer.get());
  }
}

asio::awaitable<core::Status> Connection::Settle() {
  auto answer = co_await Answer(core::Context());
  if (!Idle()) co_return core::Error("the connection did not settle");
  co_return core::Ok();
}

void Connection::Detach() {
  watch_.reset();
}

bool Connection::Attach(asio::any_io_executor executor) {
  executor_ = std::move(executor);
  auto watch = std::make_unique<SocketWatch>(asio::query(executor_, asio::execution::context),
                                             PQsocket(conn_));
  if (watch->Ok()) {
    watch_ = std::move(watch);
    return true;
  }
  ended_ = true;
  return false;
}

bool Connection::Idle() const {
  return !ended_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Connection::Busy() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_ACTIVE;
}

bool Connection::StillUsable() {
  if (!Idle()) return false;
  if (std::chrono::steady_clock::now() - answeredAt_ < kRecentlyAnswered) return true;
  // What arrived meanwhile: nothing, notices, or a farewell and the end of the stream,
  // which libpq sees only on a read after the message.
  for (int reads = 0; reads < 4; ++reads) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0) return false;
    if (ready == 0) break;
    if (!PQconsumeInput(conn_)) return false;
    PQisBusy(conn_);  // parses what was read: notices reach the receiver
  }
  return Idle();
}

void Connection::Cancel() {
  PGcancel* cancel = PQgetCancel(conn_);
  if (!cancel) return;
  try {
    std::thread([cancel] {
      char err[256];
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);  // no thread to be had: the dropped connection still ends it
  }
}

}  // namespace quiz_store::pg
