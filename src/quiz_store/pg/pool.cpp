#include "quiz_store/pg/pool.hpp"

#include "core/asio_context.hpp"
#include "core/on_loops.hpp"
#include "core/one_shot_event.hpp"
#include "quiz_store/pg/conn_params.hpp"
#include "quiz_store/pg/connection.hpp"
#include "quiz_store/pg/deadline_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>

// How the pool works (its contract is in the header):
//
// - A connection belongs to the loop whose io_context its socket waits on. Each loop
//   keeps its own idle connections (newest reused first) and its own queue of borrowers,
//   touched by that loop's thread alone: borrowing an idle connection, opening a new one
//   below the maximum and giving one back while nobody waits take no lock (a few
//   atomics, the count of open connections among them).
// - A slot is reserved (compare-and-swap on the process-wide count) before a connection
//   is opened. A dropped connection frees its slot, and a waiting borrower may open a new
//   one in its place.
// - Queued borrowers are served in arrival order over all loops: each takes a ticket
//   from one counter. A connection given back while a borrower on another loop is older
//   than every local one moves to that loop (posted there; its socket is watched from
//   there on); a borrower that must queue while another loop keeps idle connections asks
//   that loop to send one over. This cross-loop path is lock-free too: posts to the other
//   loop, and atomics it publishes (its idle count, its oldest ticket).

namespace quiz_store::pg {
namespace asio = boost::asio;

// A borrower queued on one loop. Whoever serves it, on that loop, fills in the grant,
// takes it off the queue and fires its signal; a firing before it starts waiting is kept.
struct Pool::Waiter {
  core::LoopEvent signal;
  std::uint64_t ticket = 0;
  bool woken = false;                // set with the grant
  std::unique_ptr<Connection> conn;  // a connection handed over, or
  bool slot = false;                 // the right to open one (already counted in open_)
};

// One loop's share. The containers belong to the loop's thread; the atomics mirror them
// for the other loops and for GetStats.
struct alignas(64) Pool::Share {
  std::vector<std::unique_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::shared_ptr<DeadlineWatch> deadlines;  // of the statements running here; made lazily
  std::atomic<std::size_t> idleCount{0};
  std::atomic<std::uint64_t> frontTicket{0};  // the first waiter's ticket; 0 when none
};

namespace {

// A running statement's deadline: when it passes, the connection's wait ends, and Run
// returns the context's failure (it checks the context before each wait, so a deadline
// passing between two waits is not lost either).
class StatementDeadline final : public DeadlineWatch::Entry {
 public:
  StatementDeadline(DeadlineWatch& watch, DeadlineWatch::Clock::time_point at, Connection& conn)
      : Entry(watch, at), conn_(&conn) {}
  ~StatementDeadline() = default;

 private:
  void Expire() override { conn_->AbortWait(); }
  Connection* conn_;
};

}  // namespace

// Why the atomics are enough (all sequentially consistent): a borrower publishes its
// ticket, then counts itself in waiting_, then looks for a free slot and idle
// connections; whoever frees a slot or keeps a connection idle does so first and then
// looks at waiting_. Of two such steps racing, at least one side sees the other, so a
// queued borrower is never left waiting beside a free slot or an idle connection.

Pool::Pool(const core::Loops& loops, std::shared_ptr<const ConnParams> params, std::size_t maxConns)
    : loops_(loops),
      params_(std::move(params)),
      attempts_(HostAttempts(params_)),
      maxConns_(maxConns),
      shares_(loops) {}

// Idle connections left by a pool never closed are closed with it; nothing runs on the
// loops for the pool any more, as every call and every post holds it alive.
Pool::~Pool() = default;

core::Result<std::shared_ptr<Pool>> Pool::New(const core::Loops& loops, std::string_view connString,
                                              PoolOptions options) {
  if (loops.Size() == 0) return core::Error("the pool needs an event loop to run on");
  auto params = ParseConnString(connString);
  if (!params) return params.error();
  std::size_t maxConns = options.maxConns;
  if (maxConns == 0) maxConns = params->maxConns.value_or(0);
  if (maxConns == 0) maxConns = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  return std::shared_ptr<Pool>(
      new Pool(loops, std::make_shared<const ConnParams>(std::move(*params)), maxConns));
}

bool Pool::TryReserve() {
  std::size_t open = open_.load();
  while (open < maxConns_)
    if (open_.compare_exchange_weak(open, open + 1)) return true;
  return false;
}

std::size_t Pool::OldestWaitingLoop() const {
  std::size_t oldest = shares_.Size();
  std::uint64_t oldestTicket = 0;
  for (std::size_t i = 0; i < shares_.Size(); ++i) {
    const std::uint64_t ticket = shares_[i].frontTicket.load();
    if (ticket != 0 && (oldestTicket == 0 || ticket < oldestTicket)) {
      oldest = i;
      oldestTicket = ticket;
    }
  }
  return oldest;
}

void Pool::PublishFront(Share& share) {
  share.frontTicket.store(share.waiters.empty() ? 0 : share.waiters.front()->ticket);
}

std::unique_ptr<Connection> Pool::TakeIdle(Share& share) {
  if (share.idle.empty()) return nullptr;
  auto conn = std::move(share.idle.back());
  share.idle.pop_back();
  share.idleCount.fetch_sub(1);
  return conn;
}

void Pool::KeepIdle(Share& share, std::unique_ptr<Connection> conn) {
  share.idle.push_back(std::move(conn));
  share.idleCount.fetch_add(1);
}

void Pool::Grant(Share& share, std::unique_ptr<Connection> conn) {
  auto waiter = std::move(share.waiters.front());
  share.waiters.pop_front();
  PublishFront(share);
  waiting_.fetch_sub(1);
  waiter->woken = true;
  if (conn)
    waiter->conn = std::move(conn);
  else
    waiter->slot = true;
  waiter->signal.Fire();
}

void Pool::Give(std::size_t loop, std::unique_ptr<Connection> conn) {
  Share& share = shares_[loop];
  if (closed_.load()) {
    conn.reset();
    open_.fetch_sub(1);
    return;
  }
  const bool isSlot = !conn;
  if (waiting_.load() == 0) {
    // Nobody waits: keep it. Then look again, for a borrower that queued meanwhile and
    // may have missed it.
    if (isSlot)
      open_.fetch_sub(1);
    else
      KeepIdle(share, std::move(conn));
    if (waiting_.load() == 0) return;
    if (isSlot ? !TryReserve() : !(conn = TakeIdle(share))) return;
  }
  const std::size_t oldest = OldestWaitingLoop();
  if (oldest == loops_.Size()) {
    // The borrowers counted are being served or are leaving.
    if (isSlot)
      open_.fetch_sub(1);
    else
      KeepIdle(share, std::move(conn));
    return;
  }
  if (oldest == loop) return Grant(share, std::move(conn));
  // The oldest borrower is on another loop: the connection (or slot) moves there. Its
  // socket stops waiting here, and waits there from now on.
  if (conn) conn->Detach();  // NOLINT(bugprone-use-after-move): refilled by TakeIdle if moved
  asio::post(loops_.At(oldest),
             [self = shared_from_this(), oldest, conn = std::move(conn)]() mutable {
               if (conn && !conn->Attach(self->loops_.At(oldest).get_executor())) conn.reset();
               self->Give(oldest, std::move(conn));
             });
}

void Pool::AskToLend(std::size_t to) {
  asio::post(loops_.At(to), [self = shared_from_this(), to] {
    if (self->closed_.load() || self->waiting_.load() == 0) return;
    if (auto conn = self->TakeIdle(self->shares_[to])) self->Give(to, std::move(conn));
  });
}

asio::awaitable<core::Status> Pool::AwaitSignal(std::shared_ptr<Waiter> waiter) {
  auto [ec] = co_await waiter->signal.AsyncWait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Error::Canceled();
  co_return core::Ok();
}

asio::awaitable<core::Status> Pool::AwaitSignalUnder(std::size_t loop, core::Context ctx,
                                                     std::shared_ptr<Waiter> waiter) {
  if (ctx.Deadline()) {
    auto signal = AwaitSignal(waiter);
    co_return co_await core::RunUnder(ctx, std::move(signal));
  }
  // Without a deadline a cancellation is all that can end the wait: it arrives, from
  // whichever thread cancels, as a firing posted to the waiter's loop.
  auto subscription = ctx.OnCancel([&io = loops_.At(loop), waiter] {
    asio::post(io, [waiter] {
      waiter->signal.Fire(boost::system::error_code(asio::error::operation_aborted));
    });
  });
  auto signal = AwaitSignal(waiter);
  auto signalled = co_await std::move(signal);
  if (!signalled) co_return ctx.Err().value_or(signalled.error());
  co_return signalled;
}

std::chrono::nanoseconds Pool::FailoverAllowance() const {
  if (!params_->connectTimeout) return std::chrono::nanoseconds(0);
  return *params_->connectTimeout * static_cast<int>(attempts_.size() - 1);
}

asio::awaitable<core::Result<std::unique_ptr<Connection>>> Pool::OpenConnection(std::size_t loop,
                                                                                core::Context ctx) {
  // Each host in turn, each under its own connect_timeout, as libpq tries them; the
  // failure names every host's.
  std::string failures;
  core::ErrorKind kind = core::ErrorKind::kFailure;
  for (const auto& attempt : attempts_) {
    core::Context connectCtx =
        params_->connectTimeout ? ctx.WithTimeout(*params_->connectTimeout) : ctx;
    auto open = Connection::Open(loops_.At(loop).get_executor(), attempt.params);
    auto opened = co_await core::RunUnder(connectCtx, std::move(open));
    if (opened) co_return std::move(*opened);
    // The caller's own cancellation is returned as it is; a connect timeout is named.
    if (ctx.Err()) {
      Give(loop, nullptr);
      co_return *ctx.Err();
    }
    core::Error failure = connectCtx.Err()
                              ? opened.error().Wrap("connecting: connect_timeout passed")
                              : opened.error();
    if (attempts_.size() == 1) {
      Give(loop, nullptr);
      co_return failure;
    }
    failures += (failures.empty() ? "" : "; ") + attempt.label + ": " + failure.Text();
    kind = failure.Kind();
  }
  Give(loop, nullptr);
  co_return core::Error(kind, failures);
}

std::unique_ptr<Connection> Pool::TakeUsableIdle(std::size_t loop) {
  Share& share = shares_[loop];
  while (!closed_.load() && waiting_.load() == 0) {
    auto conn = TakeIdle(share);
    if (!conn) return nullptr;
    if (conn->StillUsable()) return conn;
    conn.reset();  // the server closed it while it was idle: try the next one
    Give(loop, nullptr);
  }
  return nullptr;
}

asio::awaitable<core::Result<std::unique_ptr<Connection>>> Pool::Acquire(std::size_t loop,
                                                                         core::Context ctx) {
  Share& share = shares_[loop];
  for (;;) {
    if (closed_.load()) co_return Closed();
    if (waiting_.load() == 0) {
      // Nobody waits before us: this loop's newest idle connection, or a new one.
      if (auto conn = TakeUsableIdle(loop)) co_return conn;
      if (closed_.load()) continue;
      if (waiting_.load() == 0 && TryReserve()) co_return co_await OpenConnection(loop, ctx);
    }

    auto waiter = std::make_shared<Waiter>();
    waiter->ticket = nextTicket_.fetch_add(1);
    share.waiters.push_back(waiter);
    PublishFront(share);
    waiting_.fetch_add(1);
    // A slot freed, or a connection kept idle, while this borrower was queueing goes to
    // the oldest borrower; and the loop keeping the most idle connections is asked for
    // one of them.
    if (TryReserve()) Give(loop, nullptr);
    if (auto conn = TakeIdle(share)) {
      Give(loop, std::move(conn));
    } else {
      std::size_t lender = loops_.Size();
      std::size_t most = 0;
      for (std::size_t i = 0; i < shares_.Size(); ++i) {
        const std::size_t idle = i == loop ? 0 : shares_[i].idleCount.load();
        if (idle > most) {
          lender = i;
          most = idle;
        }
      }
      if (lender != loops_.Size()) AskToLend(lender);
    }

    auto wait = AwaitSignalUnder(loop, ctx, waiter);
    auto signalled = co_await std::move(wait);
    if (!waiter->woken) {
      // Given up before anyone answered: leave the queue.
      share.waiters.erase(std::find(share.waiters.begin(), share.waiters.end(), waiter));
      PublishFront(share);
      waiting_.fetch_sub(1);
      co_return signalled ? core::Error::Canceled() : signalled.error();
    }
    std::unique_ptr<Connection> granted = std::move(waiter->conn);
    if (!signalled || closed_.load()) {
      // The grant raced with the cancellation, or with Close: pass it on (Give closes
      // it after Close).
      if (granted || waiter->slot) Give(loop, std::move(granted));
      co_return signalled ? Closed() : signalled.error();
    }
    if (granted) {
      if (granted->StillUsable()) co_return granted;
      granted.reset();
      Give(loop, nullptr);
      continue;
    }
    if (waiter->slot) co_return co_await OpenConnection(loop, ctx);
    // Woken by Close: the next round reports it.
  }
}

asio::awaitable<core::Result<Pool::ResultPtr>> Pool::Run(core::Context ctx, Statement statement) {
  const std::size_t loop = shares_.Here();
  if (loop == shares_.Size()) {
    // Not on a loop: run it on one and come back with the result.
    auto there = core::HopOntoLoop(shares_, Run(std::move(ctx), std::move(statement)));
    co_return co_await std::move(there);
  }

  auto self = shared_from_this();  // keeps the pool alive until the connection is back
  // An idle connection of this loop is taken at once; waiting or opening one is the
  // exception.
  std::unique_ptr<Connection> conn = TakeUsableIdle(loop);
  if (!conn) {
    auto acquire = Acquire(loop, ctx);
    auto acquired = co_await std::move(acquire);
    if (!acquired) co_return acquired.error();
    conn = std::move(*acquired);
  }
  const auto deadline = ctx.Deadline();
  if (deadline && ctx.Done()) {
    // Ended before it began: nothing is sent.
    Give(loop, std::move(conn));
    co_return *ctx.Err();
  }
  // Rather than racing the statement against a timer of its own (two more coroutines,
  // a timer and a dozen allocations per statement), a cancellation is posted to this
  // loop, where it ends the connection's wait, and a deadline is left to the loop's one
  // watch, which ends it the same way. Run checks the context before each wait, so an
  // end arriving between waits is not lost.
  auto run = conn->Run(std::move(statement), ctx);
  core::Result<ResultPtr> result = core::Error();
  {
    core::Context::Subscription subscription;
    std::shared_ptr<Connection*> target;
    if (ctx.OnThisLoop()) {
      // Cancelled on this thread, and never after the subscription is gone: the
      // connection can be reached directly, and nothing need be allocated for it.
      subscription = ctx.OnCancel([c = conn.get()] { c->AbortWait(); });
    } else {
      target = std::make_shared<Connection*>(conn.get());
      subscription = ctx.OnCancel([&io = loops_.At(loop), target] {
        asio::post(io, [target] {
          if (*target) (*target)->AbortWait();
        });
      });
    }
    std::optional<StatementDeadline> watched;
    if (deadline) watched.emplace(Deadlines(loop), *deadline, *conn);
    result = co_await std::move(run);
    if (target) *target = nullptr;  // on the loop: a later abort finds nothing to end
  }
  if (result) answered_.Mark();
  // A statement abandoned midway is still running on the server: stop it there. Its
  // answer is still to come, so the connection is not idle until that has been read;
  // the caller has its answer meanwhile.
  if (conn->Busy()) {
    conn->Cancel();
    asio::co_spawn(loops_.At(loop), SettleCancelled(self, loop, std::move(conn)), asio::detached);
    co_return result;
  }
  if (conn->Idle()) {
    Give(loop, std::move(conn));
  } else {
    conn.reset();
    Give(loop, nullptr);
  }
  co_return result;
}

DeadlineWatch& Pool::Deadlines(std::size_t loop) {
  Share& share = shares_[loop];
  if (!share.deadlines) share.deadlines = std::make_shared<DeadlineWatch>(loops_.At(loop));
  return *share.deadlines;
}

asio::awaitable<void> Pool::SettleCancelled(std::shared_ptr<Pool> self, std::size_t loop,
                                            std::unique_ptr<Connection> conn) {
  auto settle = conn->Settle();
  auto settled =
      co_await core::RunUnder(core::Context().WithTimeout(kCancelGrace), std::move(settle));
  if (settled && conn->Idle()) {
    self->Give(loop, std::move(conn));
  } else {
    conn.reset();
    self->Give(loop, nullptr);
  }
}

void Pool::CloseShare(std::size_t loop) {
  Share& share = shares_[loop];
  std::vector<std::unique_ptr<Connection>> idle;
  idle.swap(share.idle);
  share.idleCount.store(0);
  open_.fetch_sub(idle.size());
  idle.clear();
  std::deque<std::shared_ptr<Waiter>> waiters;
  waiters.swap(share.waiters);
  PublishFront(share);
  waiting_.fetch_sub(waiters.size());
  for (auto& w : waiters) {
    w->woken = true;
    w->signal.Fire();
  }
}

void Pool::Close() {
  if (closed_.exchange(true)) return;
  core::OnEveryLoop(loops_, [this](std::size_t loop) { CloseShare(loop); });
}

Pool::Stats Pool::GetStats() const {
  Stats stats{open_.load(), 0, waiting_.load()};
  for (std::size_t i = 0; i < shares_.Size(); ++i) stats.idle += shares_[i].idleCount.load();
  return stats;
}

asio::awaitable<core::Status> Pool::Ping(core::Context ctx) {
  auto run = Run(std::move(ctx), Statement{Statement::Kind::kSimple, "", {}, {}});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  co_return core::Ok();
}

asio::awaitable<core::Result<std::int64_t>> Pool::Exec(core::Context ctx, SqlText sql, Args args) {
  auto run =
      Run(std::move(ctx), Statement{Statement::Kind::kQuery, std::move(sql), std::move(args), {}});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  co_return (*result)->RowsAffected();
}

asio::awaitable<core::Status> Pool::Prepare(core::Context ctx, SqlText sql,
                                            std::vector<std::uint32_t> paramTypes) {
  auto run = Run(std::move(ctx),
                 Statement{Statement::Kind::kPrepare, std::move(sql), {}, std::move(paramTypes)});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  co_return core::Ok();
}

asio::awaitable<core::Result<Rows>> Pool::Query(core::Context ctx, SqlText sql, Args args) {
  auto run =
      Run(std::move(ctx), Statement{Statement::Kind::kQuery, std::move(sql), std::move(args), {}});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  co_return Rows(std::move(*result));
}

asio::awaitable<core::Result<Row>> Pool::QueryRow(core::Context ctx, SqlText sql, Args args) {
  auto run =
      Run(std::move(ctx), Statement{Statement::Kind::kQuery, std::move(sql), std::move(args), {}});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  if ((*result)->RowCount() == 0) co_return NoRows();
  co_return Row(std::move(*result), 0);
}

}  // namespace quiz_store::pg
