#include "http/server.hpp"

#include "http/server_state.hpp"
#include "support/logger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <ostream>

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Connections that have not begun a request are left this long during shutdown.
constexpr auto kNewConnectionGrace = 5s;
constexpr auto kShutdownPoll = 100ms;

core::Error ListenFailure(std::string_view addr, std::string_view what) {
  return core::Error("failed to listen: listen tcp4 " + std::string(addr) + ": " +
                     std::string(what));
}

// host:port as the service writes it ("0.0.0.0:1489", ":1489", "localhost:80"), resolved
// to one IPv4 endpoint. Resolving may block: only for the thread that calls Start.
core::Result<tcp::endpoint> ResolveIPv4(asio::io_context& io, std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return ListenFailure(addr, "missing port in address");
  std::string host(addr.substr(0, colon));
  const std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return ListenFailure(addr, "too many colons in address");
  boost::system::error_code ec;
  if (asio::ip::make_address_v6(host, ec); !ec)
    return ListenFailure(addr, "address " + host + ": non-IPv4 address");
  if (port.empty()) return ListenFailure(addr, "missing port in address");
  tcp::resolver resolver(io);
  auto results = resolver.resolve(tcp::v4(), host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive, ec);
  if (ec || results.empty())
    return ListenFailure(addr, "lookup " + host + ": " + (ec ? ec.message() : "no address"));
  return results.begin()->endpoint();
}

// Holds what it uses by shared_ptr: it may finish after the Server object is gone.
asio::awaitable<core::Status> AcceptLoop(std::shared_ptr<ServerState> state_,
                                         std::shared_ptr<tcp::acceptor> acceptor_ptr,
                                         asio::io_context* io_) {
  auto& acceptor = *acceptor_ptr;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(*io_),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (state_->stopping || ec == asio::error::operation_aborted) co_return core::Ok();
      // Running out of descriptors or memory passes; anything else ends serving.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        asio::steady_timer pause(acceptor.get_executor(), 50ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return core::Error("accept: " + ec.message());
    }
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(state_->mu);
      if (state_->connections.size() < state_->options.MaxConnections) {
        conn = std::make_shared<Connection>(std::move(socket));
        conn->id = ++state_->next_id;
        state_->connections.emplace(conn->id, conn);
      }
    }
    if (conn)
      SpawnConnection(state_, std::move(conn));
    else
      SpawnRefusal(std::move(socket));  // NOLINT(bugprone-use-after-move): moved only into a conn
  }
}

class ServerImpl final : public Server {
 public:
  ServerImpl(ServerConfig config, ServerOptions options)
      : io_(config.Io),
        controllers_(std::move(config.Controllers)),
        state_(std::make_shared<ServerState>()) {
    state_->logger = std::move(config.Logger);
    state_->cors = CorsPolicy(std::move(config.AllowedOrigins));
    if (options.Auth) state_->tables.AddMiddleware(options.Auth);
    state_->options = std::move(options);
    RegisterRoutes();
    if (config.Metrics)
      state_->metrics = std::make_unique<ServerMetrics>(config.Metrics, state_->tables);
  }

  ~ServerImpl() override {
    // A server dropped while serving stops listening; connections still open finish on
    // their own and keep the shared state alive.
    CloseListener(core::Context::Background().WithTimeout(5s));
  }

  core::Status Start(std::string_view addr) override;
  void ListRoutes(std::ostream& out) const override {
    out << state_->tables.RouteList();
    out.flush();
  }
  core::Status Shutdown(core::Context ctx) override;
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
  core::Status Fail(core::Error err) {
    if (state_->logger) state_->logger->Error("Failed to start server", err);
    return err;
  }
  core::Status CloseListener(core::Context ctx);
  void CloseIdleConnections();

  asio::io_context* io_;
  std::vector<std::shared_ptr<Controller>> controllers_;
  std::shared_ptr<ServerState> state_;

  std::mutex mu_;  // guards the fields below; never held while waiting
  bool started_ = false;
  bool closed_ = false;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand_;
  std::atomic<std::uint16_t> port_{0};
};

core::Status ServerImpl::Start(std::string_view addr) {
  if (!io_) return Fail(core::Error("failed to listen: no io_context to serve on"));
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(core::Error("failed to listen: server is shut down"));
    if (started_) return Fail(core::Error("failed to listen: server already started"));
    started_ = true;
  }
  auto endpoint = ResolveIPv4(*io_, addr);
  if (!endpoint) return Fail(endpoint.error());

  auto strand = asio::make_strand(*io_);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  boost::system::error_code ec;
  const char* step = "socket";
  if (acceptor->open(tcp::v4(), ec); !ec) {
    step = "bind";
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor->bind(*endpoint, ec); !ec) {
      step = "listen";
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) return Fail(ListenFailure(addr, std::string(step) + ": " + ec.message()));
  const auto bound = acceptor->local_endpoint(ec);

  std::promise<core::Status> served;
  auto done = served.get_future();
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Ok();  // Shutdown came while the listener was being opened
    acceptor_ = acceptor;
    accept_strand_ = strand;
    port_ = bound.port();
  }

  const std::string address = bound.address().to_string() + ":" + std::to_string(bound.port());
  if (state_->options.Announce) {
    state_->options.Announce(address);
  } else {
    const std::string notice = "\n  quiz-assets HTTP server\n  listening on  " + address +
                               "\n  handlers      " + std::to_string(state_->tables.EntryCount()) +
                               "\n  pid           " + std::to_string(::getpid()) + "\n\n";
    std::fwrite(notice.data(), 1, notice.size(), stdout);
    std::fflush(stdout);
  }

  asio::co_spawn(
      strand, AcceptLoop(state_, acceptor, io_), [&served](std::exception_ptr e, core::Status st) {
        served.set_value(e ? core::Status(core::Error("accept loop failed")) : std::move(st));
      });
  auto result = done.get();
  port_ = 0;
  if (!result) return Fail(result.error());
  return core::Ok();
}

void ServerImpl::CloseIdleConnections() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(state_->mu);
  for (const auto& entry : state_->connections) {
    const std::shared_ptr<Connection>& conn = entry.second;
    const auto idle = [conn, now] {
      const int phase = conn->phase.load();
      return phase == Connection::kIdle ||
             (phase == Connection::kNew && now - conn->accepted >= kNewConnectionGrace);
    };
    if (!idle()) continue;
    // Re-checked on the connection's strand, where its phase changes.
    asio::post(conn->socket.get_executor(), [conn, idle] {
      boost::system::error_code ec;
      if (idle()) conn->socket.close(ec);
    });
  }
}

core::Status ServerImpl::CloseListener(core::Context ctx) {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!acceptor_) return core::Ok();
    strand = accept_strand_;
    acceptor = std::move(acceptor_);
  }
  state_->stopping = true;
  // The acceptor belongs to its strand: close it there and wait for the outcome.
  auto closed = std::make_shared<std::promise<boost::system::error_code>>();
  auto closed_future = closed->get_future();
  asio::post(*strand, [acceptor, closed] {
    boost::system::error_code ec;
    acceptor->close(ec);
    closed->set_value(ec);
  });
  const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::time_point::max());
  const bool done = closed_future.wait_until(deadline) == std::future_status::ready;
  state_->server_ctx.Cancel();
  if (!done) return ctx.Err().value_or(core::Error::DeadlineExceeded());
  if (const auto ec = closed_future.get(); ec)
    return core::Error("close listener: " + ec.message());
  return core::Ok();
}

core::Status ServerImpl::Shutdown(core::Context ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (!started_) return core::Ok();
  }
  if (auto st = CloseListener(ctx); !st) return st;
  for (;;) {
    CloseIdleConnections();
    std::unique_lock lock(state_->mu);
    if (state_->connections.empty()) return core::Ok();
    auto until = std::chrono::steady_clock::now() + kShutdownPoll;
    if (const auto d = ctx.Deadline(); d && *d < until) until = *d;
    state_->changed.wait_until(lock, until, [&] { return state_->connections.empty(); });
    if (state_->connections.empty()) return core::Ok();
    lock.unlock();
    if (auto err = ctx.Err()) return *err;
  }
}

}  // namespace

std::unique_ptr<Server> NewServer(ServerConfig config, ServerOptions options) {
  SetFormMemoryBudget(config.FormMemory);
  return std::make_unique<ServerImpl>(std::move(config), std::move(options));
}

std::unique_ptr<Server> NewServer(ServerConfig config) {
  ServerOptions options;
  options.Auth = middleware::JWTAuth();
  return NewServer(std::move(config), std::move(options));
}

}  // namespace http
