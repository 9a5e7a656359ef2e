#include "dal/pg/pool.hpp"

#include "core/asio_context.hpp"
#include "core/one_shot_event.hpp"
#include "dal/pg/conn_params.hpp"
#include "dal/pg/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

namespace dal::pg {
namespace asio = boost::asio;

// A borrower queued for a connection. Whoever wakes it fills in the grant under mu_,
// takes it off the queue, and then fires its signal; a firing before the borrower
// starts waiting is kept. The signal is resumed with defer, so a connection handed
// back on an I/O thread is taken up by the woken borrower on that same thread: handing
// a connection over is then no dearer than keeping it.
struct Pool::Waiter {
  core::SharedEvent signal;
  bool woken = false;                // set with the grant, under mu_
  std::unique_ptr<Connection> conn;  // a connection handed over, or
  bool slot = false;                 // the right to open one (already counted in open_)
};

Pool::Pool(std::shared_ptr<const ConnParams> params, std::size_t maxConns)
    : params_(std::move(params)), maxConns_(maxConns) {}

Pool::~Pool() {
  Close();
}

core::Result<std::shared_ptr<Pool>> Pool::New(const core::Loops&, std::string_view connString,
                                              PoolOptions options) {
  auto params = ParseConnString(connString);
  if (!params) return params.error();
  std::size_t maxConns = options.maxConns;
  if (maxConns == 0) maxConns = params->maxConns.value_or(0);
  if (maxConns == 0) maxConns = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  return std::shared_ptr<Pool>(
      new Pool(std::make_shared<const ConnParams>(std::move(*params)), maxConns));
}

void Pool::Wake(const std::shared_ptr<Waiter>& waiter) {
  if (waiter) waiter->signal.Fire(boost::system::error_code());
}

asio::awaitable<core::Status> Pool::AwaitSignal(std::shared_ptr<Waiter> waiter) {
  auto [ec] = co_await waiter->signal.AsyncWait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Error::Canceled();
  co_return core::Ok();
}

asio::awaitable<core::Status> Pool::AwaitSignalUnder(core::Context ctx,
                                                     std::shared_ptr<Waiter> waiter) {
  if (ctx.Deadline()) {
    auto signal = AwaitSignal(waiter);
    co_return co_await core::RunUnder(ctx, std::move(signal));
  }
  // Without a deadline a cancellation is all that can end the wait: it arrives as a
  // firing of its own. The signal is thread-safe, so the callback needs no executor.
  auto subscription = ctx.OnCancel(
      [waiter] { waiter->signal.Fire(boost::system::error_code(asio::error::operation_aborted)); });
  auto signal = AwaitSignal(waiter);
  auto signalled = co_await std::move(signal);
  if (!signalled) co_return ctx.Err().value_or(signalled.error());
  co_return signalled;
}

std::shared_ptr<Pool::Waiter> Pool::FreeSlotLocked() {
  if (waiters_.empty()) {
    --open_;
    return nullptr;
  }
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->woken = true;
  waiter->slot = true;
  return waiter;
}

void Pool::Release(std::unique_ptr<Connection> conn, bool reusable) {
  std::shared_ptr<Waiter> waiter;
  std::unique_ptr<Connection> dropped;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      dropped = std::move(conn);
      --open_;
    } else if (!reusable) {
      dropped = std::move(conn);
      waiter = FreeSlotLocked();
    } else if (!waiters_.empty()) {
      waiter = std::move(waiters_.front());
      waiters_.pop_front();
      waiter->woken = true;
      waiter->conn = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  Wake(waiter);
}

asio::awaitable<core::Result<std::unique_ptr<Connection>>> Pool::OpenConnection(core::Context ctx) {
  core::Context connectCtx =
      params_->connectTimeout ? ctx.WithTimeout(*params_->connectTimeout) : ctx;
  // On the caller's loop, whose thread then drives the connection's socket.
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto open = Connection::Open(loop, params_);
  auto opened = co_await core::RunUnder(connectCtx, std::move(open));
  if (!opened) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      waiter = FreeSlotLocked();
    }
    Wake(waiter);
    // The caller's own cancellation is returned as it is; a connect timeout is named.
    if (ctx.Err()) co_return *ctx.Err();
    if (connectCtx.Err()) co_return opened.error().Wrap("connecting: connect_timeout passed");
    co_return opened.error();
  }
  co_return std::move(*opened);
}

asio::awaitable<core::Result<std::unique_ptr<Connection>>> Pool::Acquire(core::Context ctx) {
  for (;;) {
    std::unique_ptr<Connection> candidate;
    std::shared_ptr<Waiter> waiter;
    bool openNew = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Closed();
      if (!idle_.empty()) {
        candidate = std::move(idle_.back());
        idle_.pop_back();
      } else if (open_ < maxConns_) {
        ++open_;
        openNew = true;
      } else {
        waiter = std::make_shared<Waiter>();
        waiters_.push_back(waiter);
      }
    }
    if (candidate) {
      if (candidate->StillUsable()) co_return candidate;
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(mu_);
        next = FreeSlotLocked();
      }
      Wake(next);
      continue;  // the server closed it while it was idle: try the next one
    }
    if (openNew) co_return co_await OpenConnection(ctx);

    auto wait = AwaitSignalUnder(ctx, waiter);
    auto signalled = co_await std::move(wait);
    std::unique_ptr<Connection> granted;
    bool slot = false;
    {
      std::lock_guard lock(mu_);
      if (!waiter->woken) {
        // Given up before anyone answered: leave the queue.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
        co_return signalled ? core::Error::Canceled() : signalled.error();
      }
      granted = std::move(waiter->conn);
      slot = waiter->slot;
    }
    if (!signalled) {
      // The grant raced with the cancellation: pass it on.
      if (granted) {
        Release(std::move(granted), true);
      } else if (slot) {
        std::shared_ptr<Waiter> next;
        {
          std::lock_guard lock(mu_);
          next = FreeSlotLocked();
        }
        Wake(next);
      }
      co_return signalled.error();
    }
    if (granted) co_return granted;
    if (slot) co_return co_await OpenConnection(ctx);
    // Woken by Close: the next round reports it.
  }
}

asio::awaitable<core::Result<Pool::ResultPtr>> Pool::Run(core::Context ctx, Statement statement) {
  auto self = shared_from_this();  // keeps the pool alive until the connection is back
  auto conn = co_await Acquire(ctx);
  if (!conn) co_return conn.error();
  auto run = (*conn)->Run(std::move(statement), ctx);
  core::Result<ResultPtr> result = core::Error();
  if (ctx.Deadline()) {
    result = co_await core::RunUnder(ctx, std::move(run));
  } else {
    // The common case, a request's context: no deadline, so a cancellation is all that
    // can end the statement early. Rather than racing the statement against a timer
    // (two more coroutines and a timer per statement), the cancellation is posted to
    // this coroutine's strand, where it ends the connection's wait; Run checks the
    // context before each wait, so one arriving between waits is not lost.
    auto executor = co_await asio::this_coro::executor;
    auto target = std::make_shared<Connection*>(conn->get());
    auto subscription = ctx.OnCancel([executor, target] {
      asio::post(executor, [target] {
        if (*target) (*target)->AbortWait();
      });
    });
    result = co_await std::move(run);
    *target = nullptr;  // on the strand: a later abort finds nothing to end
  }
  // A statement abandoned midway is still running on the server: stop it there, and
  // drop the connection, whose protocol state is now unknown.
  if ((*conn)->Busy()) (*conn)->Cancel();
  bool reusable = (*conn)->Idle();
  Release(std::move(*conn), reusable);
  co_return result;
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    waiters.swap(waiters_);
    for (auto& w : waiters) w->woken = true;
  }
  for (auto& w : waiters) Wake(w);
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, idle_.size(), waiters_.size()};
}

asio::awaitable<core::Status> Pool::Ping(core::Context ctx) {
  auto run = Run(std::move(ctx), Statement{Statement::Kind::kSimple, "", {}, {}});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  co_return core::Ok();
}

asio::awaitable<core::Result<std::int64_t>> Pool::Exec(core::Context ctx, std::string sql,
                                                       sqlcgen::Args args) {
  auto run =
      Run(std::move(ctx), Statement{Statement::Kind::kQuery, std::move(sql), std::move(args), {}});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  co_return (*result)->RowsAffected();
}

asio::awaitable<core::Status> Pool::Prepare(core::Context ctx, std::string sql,
                                            std::vector<std::uint32_t> paramTypes) {
  auto run = Run(std::move(ctx),
                 Statement{Statement::Kind::kPrepare, std::move(sql), {}, std::move(paramTypes)});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  co_return core::Ok();
}

asio::awaitable<core::Result<sqlcgen::Rows>> Pool::Query(core::Context ctx, std::string sql,
                                                         sqlcgen::Args args) {
  auto run =
      Run(std::move(ctx), Statement{Statement::Kind::kQuery, std::move(sql), std::move(args), {}});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  co_return sqlcgen::Rows(std::move(*result));
}

asio::awaitable<core::Result<sqlcgen::Row>> Pool::QueryRow(core::Context ctx, std::string sql,
                                                           sqlcgen::Args args) {
  auto run =
      Run(std::move(ctx), Statement{Statement::Kind::kQuery, std::move(sql), std::move(args), {}});
  auto result = co_await std::move(run);
  if (!result) co_return result.error();
  if ((*result)->RowCount() == 0) co_return sqlcgen::NoRows();
  co_return sqlcgen::Row(std::move(*result), 0);
}

}  // namespace dal::pg
