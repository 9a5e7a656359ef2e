#include "http/server.hpp"

#include "core/on_loops.hpp"
#include "http/descriptor_reserve.hpp"
#include "http/server_state.hpp"
#include "support/host_port.hpp"
#include "support/logger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include <cstdio>
#include <mutex>
#include <optional>
#include <ostream>

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Connections that have not begun a request are left this long during shutdown.
constexpr auto kNewConnectionGrace = 5s;
constexpr auto kShutdownPoll = 100ms;

core::Error ListenFailure(std::string_view name, bool ipv6, std::string_view addr,
                          std::string_view what) {
  return core::Error("failed to listen: " + (name.empty() ? "" : std::string(name) + ": ") +
                     (ipv6 ? "listen tcp6 " : "listen tcp4 ") + std::string(addr) + ": " +
                     std::string(what));
}

// host:port as the service writes it ("0.0.0.0:1489", ":1489", "localhost:80",
// "[::1]:1489"), resolved to one endpoint: a bracketed host as IPv6, any other over IPv4.
// Resolving may block: only for the thread that calls Start.
core::Result<tcp::endpoint> Resolve(asio::io_context& io, std::string_view name,
                                    std::string_view addr) {
  auto parsed = support::ParseHostPort(addr);
  if (!parsed) return ListenFailure(name, false, addr, parsed.error().Text());
  if (parsed->ipv6) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v6(parsed->host, ec);
    if (ec) return ListenFailure(name, true, addr, "address " + parsed->host + ": " + ec.message());
    return tcp::endpoint(ip, parsed->port);
  }
  const std::string host = parsed->host.empty() ? "0.0.0.0" : parsed->host;
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(parsed->port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return ListenFailure(name, false, addr,
                         "lookup " + parsed->host + ": " + (ec ? ec.message() : "no address"));
  return results.begin()->endpoint();
}

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

bool AcceptMayPass(const boost::system::error_code& ec) {
  // Running out of descriptors or memory passes; anything else ends serving.
  return OutOfDescriptors(ec) || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted;
}

// Accepts on loop `at`'s own listener onto that loop. Holds what it uses by shared_ptr:
// it may finish after the Server object is gone.
asio::awaitable<core::Status> AcceptLoop(std::shared_ptr<ServerState> state,
                                         std::shared_ptr<tcp::acceptor> acceptorPtr, std::size_t at,
                                         std::shared_ptr<DescriptorReserve> reserve) {
  auto& acceptor = *acceptorPtr;
  LoopShare& target = state->loops[at];
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(target.io, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (state->stopping || ec == asio::error::operation_aborted) co_return core::Ok();
      // Each waiting connection is answered while the reserve lasts; the pause below
      // keeps the loop from spinning when it cannot.
      if (OutOfDescriptors(ec) && reserve->RefuseOne(acceptor.native_handle())) continue;
      if (AcceptMayPass(ec)) {
        asio::steady_timer pause(acceptor.get_executor(), 50ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return core::Error("accept: " + ec.message());
    }
    // An answer goes out in one write, and nothing of it should wait for the client's
    // acknowledgement of an earlier one (Nagle's algorithm against delayed ACKs).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (state->open.fetch_add(1) < state->options.maxConnections) {
      SpawnConnection(state, target, std::make_shared<Connection>(std::move(socket)));
    } else {
      state->open.fetch_sub(1);
      SpawnRefusal(std::move(socket));
    }
  }
}

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerConfig config, ServerOptions options)
      : loops_(std::move(config.Loops)),
        controllers_(std::move(config.Controllers)),
        onListening_(std::move(config.Listening)),
        state_(std::make_shared<ServerState>(loops_)) {
    state_->logger = std::move(config.Logger);
    state_->cors = CorsPolicy(std::move(config.AllowedOrigins), config.AllowedHeaders);
    state_->limits = config.Limits;
    state_->accessLog = std::move(config.AccessLog);
    if (config.Auth) state_->tables.AddMiddleware(std::move(config.Auth));
    state_->options = std::move(options);
    RegisterRoutes();
    if (config.Metrics)
      state_->metrics = std::make_unique<ServerMetrics>(config.Metrics, state_->tables);
  }

  ~ServerImpl() override {
    // A server dropped while serving stops listening; connections still open finish on
    // their own and keep the shared state alive.
    CloseListeners(core::Context::Background().WithTimeout(5s));
  }

  core::Result<std::uint16_t> Listen(std::string_view addr) override;
  core::Status Wait() override;
  core::Status Start(std::string_view addr) override;
  void ListRoutes(std::ostream& out) const override {
    out << state_->tables.RouteList();
    out.flush();
  }
  core::Status Shutdown(core::Context ctx) override;
  void BeginDraining() override { state_->draining = true; }
  std::uint16_t ListenPort() const override { return port_.load(); }

 private:
  void RegisterRoutes() {
    for (const auto& controller : controllers_) {
      GroupRouter router(state_->tables, controller->Name(),
                         [this](std::string_view method, std::string_view path) {
                           if (state_->logger)
                             state_->logger->Error(
                                 "Route with an unknown method ignored",
                                 core::Error(std::string(method) + " " + std::string(path)));
                         });
      controller->Register(router);
    }
  }
  core::Error Fail(core::Error err) {
    if (state_->logger) state_->logger->Error("Failed to start server", err);
    return err;
  }
  // Binds and starts the accept loops: the bound port, or nullopt when Shutdown came
  // while the listeners were being opened (nothing listens then).
  core::Result<std::optional<std::uint16_t>> Open(std::string_view addr);
  core::Result<std::vector<std::shared_ptr<tcp::acceptor>>> Bind(std::string_view addr,
                                                                 const tcp::endpoint& at);
  core::Status CloseListeners(core::Context ctx);

  // What every accept loop reports to; the first failure is what Wait returns.
  struct Served {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    core::Status result;
  };

  core::Loops loops_;
  std::vector<std::shared_ptr<Controller>> controllers_;
  std::function<void()> onListening_;
  std::shared_ptr<ServerState> state_;

  std::mutex mu_;  // guards the fields below; never held while waiting
  bool started_ = false;
  bool closed_ = false;
  bool listening_ = false;
  std::shared_ptr<Served> served_;  // set once the accept loops run
  std::atomic<std::uint16_t> port_{0};
};

// One listener on every loop, sharing the port (SO_REUSEPORT): the kernel spreads the
// connections over the loops, and no loop hands connections to another. The first is
// bound before it allows sharing, so that a port another process holds still fails the
// start; port 0 gives the rest the port the first was given.
core::Result<std::vector<std::shared_ptr<tcp::acceptor>>> ServerImpl::Bind(
    std::string_view addr, const tcp::endpoint& at) {
  const std::size_t count = loops_.Size();
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  tcp::endpoint endpoint = at;
  for (std::size_t i = 0; i < count; ++i) {
    auto acceptor = std::make_shared<tcp::acceptor>(loops_.At(i));
    boost::system::error_code ec;
    const char* step = "socket";
    if (acceptor->open(endpoint.protocol(), ec); !ec) {
      step = "bind";
      acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
      const int on = 1;
      if (i > 0 &&
          ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        ec.assign(errno, boost::system::system_category());
      if (!ec) acceptor->bind(endpoint, ec);
      if (!ec && i == 0 && count > 1 &&
          ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        ec.assign(errno, boost::system::system_category());
      if (!ec) {
        step = "listen";
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
      }
      if (!ec && i == 0) endpoint = acceptor->local_endpoint(ec);
    }
    if (ec)
      return ListenFailure(state_->options.name, endpoint.address().is_v6(), addr,
                           std::string(step) + ": " + ec.message());
    acceptors.push_back(std::move(acceptor));
  }
  return acceptors;
}

core::Result<std::optional<std::uint16_t>> ServerImpl::Open(std::string_view addr) {
  if (loops_.Size() == 0) return Fail(core::Error("failed to listen: no event loop to serve on"));
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(core::Error("failed to listen: server is shut down"));
    if (started_) return Fail(core::Error("failed to listen: server already started"));
    started_ = true;
  }
  auto endpoint = Resolve(loops_.At(0), state_->options.name, addr);
  if (!endpoint) return Fail(endpoint.error());
  auto acceptors = Bind(addr, *endpoint);
  if (!acceptors) return Fail(acceptors.error());
  boost::system::error_code ec;
  const auto bound = acceptors->front()->local_endpoint(ec);

  auto served = std::make_shared<Served>();
  served->running = acceptors->size();
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::optional<std::uint16_t>();  // Shutdown came while opening
    for (std::size_t i = 0; i < acceptors->size(); ++i) {
      // Handed over on the loop, the only thread that touches the acceptor from now on.
      asio::post(loops_.At(i),
                 [state = state_, i, a = (*acceptors)[i]] { state->loops[i].acceptor = a; });
    }
    listening_ = true;
    served_ = served;
    port_ = bound.port();
  }

  const std::string host = bound.address().to_string();
  const std::string address =
      (bound.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(bound.port());
  if (state_->options.announce) {
    state_->options.announce(address);
  } else {
    const std::string notice = "\n  quiz-assets HTTP server\n  listening on  " + address +
                               "\n  handlers      " + std::to_string(state_->tables.EntryCount()) +
                               "\n  event loops   " + std::to_string(loops_.Size()) +
                               "\n  pid           " + std::to_string(::getpid()) + "\n\n";
    std::fwrite(notice.data(), 1, notice.size(), stdout);
    std::fflush(stdout);
  }

  for (std::size_t i = 0; i < acceptors->size(); ++i) {
    // Opened here rather than on the loop, so that it is held once Listen has returned.
    auto reserve = std::make_shared<DescriptorReserve>();
    asio::co_spawn(loops_.At(i), AcceptLoop(state_, (*acceptors)[i], i, std::move(reserve)),
                   [served](std::exception_ptr e, core::Status st) {
                     if (e) st = core::Error("accept loop failed");
                     std::lock_guard lock(served->mu);
                     if (!st && served->result) served->result = std::move(st);
                     if (--served->running == 0) served->cv.notify_all();
                   });
  }
  if (onListening_) onListening_();
  return std::optional<std::uint16_t>(bound.port());
}

core::Result<std::uint16_t> ServerImpl::Listen(std::string_view addr) {
  auto opened = Open(addr);
  if (!opened) return opened.error();
  if (!*opened) return Fail(core::Error("failed to listen: server is shut down"));
  return **opened;
}

core::Status ServerImpl::Wait() {
  std::shared_ptr<Served> served;
  {
    std::lock_guard lock(mu_);
    served = served_;
  }
  if (!served) return core::Ok();
  core::Status result;
  {
    std::unique_lock lock(served->mu);
    served->cv.wait(lock, [&] { return served->running == 0; });
    result = served->result;
  }
  port_ = 0;
  if (!result) return Fail(result.error());
  return core::Ok();
}

core::Status ServerImpl::Start(std::string_view addr) {
  auto opened = Open(addr);
  if (!opened) return opened.error();
  if (!*opened) return core::Ok();
  return Wait();
}

// On the connection's loop. Connections waiting between requests go at once; new ones,
// and those whose request head is still incomplete, once they have had their grace:
// no request of theirs can reach a handler any more.
void CloseIdleConnections(LoopShare& loop) {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, conn] : loop.connections) {
    const bool idle = conn->phase == Connection::kIdle ||
                      ((conn->phase == Connection::kNew || conn->phase == Connection::kHead) &&
                       now - conn->since >= kNewConnectionGrace);
    boost::system::error_code ec;
    if (idle) conn->socket.close(ec);
  }
}

core::Status ServerImpl::CloseListeners(core::Context ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!listening_) return core::Ok();
    listening_ = false;
  }
  state_->stopping = true;
  // Each loop closes its own listener and cancels its requests' contexts.
  auto result = std::make_shared<std::mutex>();
  auto failure = std::make_shared<boost::system::error_code>();
  const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::time_point::max());
  // The jobs keep the state alive: one may run after the wait has given up, or after the
  // server is gone.
  const bool done = core::OnEveryLoop(
      loops_,
      [state = state_, result, failure](std::size_t i) {
        LoopShare& loop = state->loops[i];
        boost::system::error_code ec;
        if (loop.acceptor) loop.acceptor->close(ec);
        loop.acceptor.reset();
        loop.serverCtx.Cancel();
        std::lock_guard lock(*result);
        if (ec && !*failure) *failure = ec;
      },
      deadline);
  if (!done) return ctx.Err().value_or(core::Error::DeadlineExceeded());
  std::lock_guard lock(*result);
  if (*failure) return core::Error("close listener: " + failure->message());
  return core::Ok();
}

core::Status ServerImpl::Shutdown(core::Context ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!started_) return core::Ok();
  }
  if (auto st = CloseListeners(ctx); !st) return st;
  for (;;) {
    for (std::size_t i = 0; i < loops_.Size(); ++i)
      asio::post(loops_.At(i), [state = state_, i] { CloseIdleConnections(state->loops[i]); });
    std::unique_lock lock(state_->mu);
    const auto noneOpen = [&] { return state_->open.load() == 0; };
    if (noneOpen()) return core::Ok();
    auto until = std::chrono::steady_clock::now() + kShutdownPoll;
    if (const auto d = ctx.Deadline(); d && *d < until) until = *d;
    if (state_->changed.wait_until(lock, until, noneOpen)) return core::Ok();
    lock.unlock();
    if (auto err = ctx.Err()) return *err;
  }
}

}  // namespace

std::unique_ptr<Server> NewServer(ServerConfig config, ServerOptions options) {
  return std::make_unique<ServerImpl>(std::move(config), std::move(options));
}

std::unique_ptr<Server> NewServer(ServerConfig config) {
  return NewServer(std::move(config), ServerOptions{});
}

}  // namespace http
