/*
 * Opens the quiz store's pool and returns it as a DAL only once the server has answered a ping.
 * DAL::New runs that ping as a coroutine on the first loop while the calling thread waits on a
 * future for its status. PgDAL then keeps the pool, the queries and the repository together and
 * passes its calls on to them.
 */
#include "quiz_store/dal.hpp"

#include "core/asio_context.hpp"
#include "quiz_store/pg/pool.hpp"
#include "quiz_store/pg_quiz_repository.hpp"
#include "quiz_store/queries.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

namespace quiz_store {
namespace asio = boost::asio;
namespace {

constexpr auto kPingTimeout = std::chrono::seconds(1);
// How long New waits past the ping's deadline before concluding that no thread runs
// the loop.
constexpr auto kIoGrace = std::chrono::seconds(5);

// Member order matters: queries_ is built from *conn_ and quizRepo_ from queries_, so each is
// constructed after, and destroyed before, what it was built from.
class PgDAL final : public DAL {
 public:
  PgDAL(std::shared_ptr<pg::Pool> pool, std::chrono::nanoseconds lookupTimeout)
      : conn_(std::move(pool)), queries_(*conn_), quizRepo_(queries_, lookupTimeout) {}
  // Not closed here: the loops may have stopped by now. The pool closes its idle
  // connections as it goes.
  ~PgDAL() override = default;

  core::Status Close(core::Context) override {
    conn_->Close();
    return core::Ok();
  }
  QuizRepository& QuizRepo() override { return quizRepo_; }
  asio::awaitable<core::Status> Ping(core::Context ctx) override {
    co_return co_await conn_->Ping(std::move(ctx));
  }
  std::optional<std::chrono::steady_clock::time_point> LastAnswered() const override {
    return conn_->LastAnswered();
  }
  PoolStats Stats() const override {
    const auto s = conn_->GetStats();
    // The min keeps the unsigned subtraction from wrapping should idle ever exceed open; with 5
    // open and 2 idle, 3 are in use.
    return PoolStats{s.open - std::min(s.open, s.idle), s.idle, s.waiting, conn_->MaxConns()};
  }

 private:
  std::shared_ptr<pg::Pool> conn_;
  Queries queries_;
  PgQuizRepository quizRepo_;
};

// Takes the pool by value so that the coroutine frame keeps it alive until the ping ends, even if
// New has already given up and returned.
asio::awaitable<core::Status> PingUnder(std::shared_ptr<pg::Pool> pool, core::Context ctx) {
  auto ping = pool->Ping(std::move(ctx));
  co_return co_await std::move(ping);
}

}  // namespace

core::Result<std::shared_ptr<DAL>> DAL::New(const core::Loops& loops, core::Context ctx,
                                            std::string_view connString, DALOptions options) {
  auto pool = pg::Pool::New(loops, connString);
  if (!pool) return pool.error();

  // With no failover allowance the ping gets 1 second and the wait on the future 6, so a running
  // loop has time to report the ping's own timeout first.
  const auto pingTimeout = kPingTimeout + (*pool)->FailoverAllowance();
  core::Context pingCtx = ctx.WithTimeout(pingTimeout);
  // Shared with the completion handler, which may still run after New has returned and would
  // otherwise set a destroyed promise.
  auto done = std::make_shared<std::promise<core::Status>>();
  auto answer = done->get_future();
  asio::co_spawn(loops.At(0), PingUnder(*pool, pingCtx),
                 [done](std::exception_ptr error, core::Status status) {
                   // An exception becomes an error status, so the future still gets a value and
                   // the caller is not left to wait out the full time.
                   if (error) status = core::Error("ping failed unexpectedly");
                   done->set_value(std::move(status));
                 });
  if (answer.wait_for(pingTimeout + kIoGrace) != std::future_status::ready) {
    pingCtx.Cancel();  // the pool is not closed: that would wait for the loop too
    return core::Error("ping: no thread runs the event loop");
  }
  auto pinged = answer.get();
  if (!pinged) {
    (*pool)->Close();
    // Only the ping's own deadline gets the "no answer within" text. If the caller's ctx is done
    // as well, the error goes back unchanged.
    if (pinged.error().Is(core::ErrorKind::kDeadlineExceeded) && !ctx.Done())
      return pinged.error().Wrap(
          "ping: no answer within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pingTimeout).count()) +
          "s");
    return pinged.error();
  }
  return std::shared_ptr<DAL>(std::make_shared<PgDAL>(std::move(*pool), options.lookupTimeout));
}

}  // namespace quiz_store
