#include "storage/http_transport.hpp"

#include "core/asio_context.hpp"
#include "core/on_loops.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <atomic>

namespace storage {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// With this token an operation hands back its error code in a tuple instead of throwing, so the
// code after each such wait has to check it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A pooled connection idle for longer is closed rather than reused: stores close idle
// keep-alive connections on their side after a while.
constexpr auto kMaxIdle = std::chrono::seconds(50);

core::Error Failure(std::string_view phase, std::string_view where,
                    const boost::system::error_code& ec) {
  std::string why = ec == beast::error::timeout ? "timed out" : ec.message();
  return core::Error(std::string(phase) + " " + std::string(where) + ": " + why);
}

bool Cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The time limits of one exchange.
struct Limits {
  Clock::duration response;
  Clock::duration stall;  // zero: none

  // When the next wait for a byte must end, at `ceiling` at the latest.
  Clock::time_point Next(Clock::time_point ceiling) const {
    if (stall <= Clock::duration::zero()) return ceiling;
    return std::min(ceiling, Clock::now() + stall);
  }
  // `timeout`, shortened to the stall limit (for waits that see no byte until they end).
  Clock::duration Bounded(Clock::duration timeout) const {
    return stall > Clock::duration::zero() ? std::min(timeout, stall) : timeout;
  }
};

// What one exchange on one connection gave.
struct Outcome {
  std::optional<S3Response> response;
  core::Error error;
  bool keepAlive = false;
  // True once any byte of an answer arrived: the request reached the store.
  bool answered = false;
};

class Connection {
 public:
  // The connection's I/O runs on `executor`: its loop's, or its dialler's.
  explicit Connection(asio::any_io_executor executor)
      : plain_(std::in_place, std::move(executor)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A connection that goes while a request on it is only partly sent (its content could
  // not be read, a write failed or stalled, the request was cancelled, its coroutine was
  // destroyed) ends with a reset rather than in order: a store that sees it end in order
  // may take the short body for the whole object. The socket lingers for no time while
  // a request is partly sent, so that this holds whoever closes it (a timed-out write is
  // closed by the stream itself).
  void MidRequest(bool mid) {
    if (mid == midRequest_) return;
    midRequest_ = mid;
    boost::system::error_code ec;
    Lowest().socket().set_option(asio::socket_base::linger(mid, 0), ec);
  }

  beast::tcp_stream& Lowest() { return secure_ ? secure_->next_layer() : *plain_; }

  // Connects to `host`:`port` (the store or the proxy).
  awaitable<core::Status> Connect(std::string host, std::uint16_t port, Clock::duration timeout) {
    const std::string where = host + ":" + std::to_string(port);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    tcp::resolver::results_type results;
    // A literal address needs no lookup and becomes a result list with one entry.
    if (!ec) {
      results = tcp::resolver::results_type::create(tcp::endpoint(address, port), host,
                                                    std::to_string(port));
    } else {
      using namespace asio::experimental::awaitable_operators;
      tcp::resolver resolver(plain_->get_executor());
      asio::steady_timer timer(plain_->get_executor());
      timer.expires_after(timeout);
      // The resolver has no deadline of its own, so it races a timer; index 1 means that the timer
      // finished first.
      auto r = co_await (resolver.async_resolve(host, std::to_string(port), kTuple) ||
                         timer.async_wait(kTuple));
      if (r.index() == 1) co_return Failure("resolve", host, beast::error::timeout);
      auto [rec, found] = std::get<0>(std::move(r));
      if (rec) co_return Failure("resolve", host, rec);
      results = std::move(found);
    }
    // The connect gets the full timeout anew, whatever the lookup used, and shares it among all
    // resolved addresses.
    plain_->expires_after(timeout);
    auto [cec, ep] = co_await plain_->async_connect(results, kTuple);
    if (cec) co_return Failure("connect", where, cec);
    // Small writes go out at once instead of waiting for earlier ones to be acknowledged. An error
    // here is ignored, as the connection works without the option.
    plain_->socket().set_option(tcp::no_delay(true), ec);
    co_return core::Ok();
  }

  // Opens a tunnel to `authority` through the proxy this connection is connected to.
  awaitable<core::Status> Tunnel(std::string authority, std::string proxyAuthorization,
                                 Clock::duration timeout) {
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxyAuthorization.empty()) head += "Proxy-Authorization: " + proxyAuthorization + "\r\n";
    head += "\r\n";
    plain_->expires_after(timeout);
    auto [wec, wn] = co_await asio::async_write(*plain_, asio::buffer(head), kTuple);
    if (wec) co_return Failure("CONNECT through the proxy to", authority, wec);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // an answer to CONNECT has no body
    auto [rec, rn] = co_await http::async_read_header(*plain_, buffer, parser, kTuple);
    if (rec) co_return Failure("CONNECT through the proxy to", authority, rec);
    const int status = static_cast<int>(parser.get().result_int());
    if (status != 200) {
      co_return core::Error("the proxy refused the tunnel to " + authority + " with status " +
                            std::to_string(status));
    }
    if (buffer.size() != 0) co_return core::Error("the proxy sent data before the TLS handshake");
    co_return core::Ok();
  }

  awaitable<core::Status> Handshake(ssl::context* tls, std::string host, Clock::duration timeout) {
    // The connected socket moves into the TLS stream. plain_ is emptied right after, so Lowest and
    // Exchange pick the stream that now owns the socket.
    secure_.emplace(std::move(*plain_), *tls);
    plain_.reset();
    boost::system::error_code ec;
    const bool isAddress = (asio::ip::make_address(host, ec), !ec);
    // SNI carries names only, never addresses.
    if (!isAddress && !SSL_set_tlsext_host_name(secure_->native_handle(), host.c_str())) {
      co_return core::Error("TLS: cannot set the server name " + host);
    }
    secure_->set_verify_mode(ssl::verify_peer);
    // The certificate must match the store's host even through a proxy, since Dial passes the
    // endpoint's host here.
    secure_->set_verify_callback(ssl::host_name_verification(host));
    secure_->next_layer().expires_after(timeout);
    auto [hec] = co_await secure_->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return Failure("TLS handshake with", host, hec);
    co_return core::Ok();
  }

  awaitable<Outcome> Exchange(std::string head, OutgoingBody* body, std::size_t maxBody,
                              Limits limits) {
    if (secure_) co_return co_await ExchangeOn(&*secure_, std::move(head), body, maxBody, limits);
    co_return co_await ExchangeOn(&*plain_, std::move(head), body, maxBody, limits);
  }

  // True when the peer has neither closed nor sent anything since the last answer.
  bool LooksIdle() {
    pollfd p{Lowest().socket().native_handle(), POLLIN, 0};
    // A zero timeout makes poll return at once. A close by the peer also counts as readable, so a
    // result of 0 rules out both stray data and an end of stream.
    return ::poll(&p, 1, 0) == 0;
  }

  // Calls `onReadable` once the idle connection can be read: the peer closed it or sent
  // something unasked. Runs on the connection's executor; StopWatching makes it complete
  // with operation_aborted.
  template <class Handler>
  void WatchIdle(Handler onReadable) {
    Lowest().socket().async_wait(tcp::socket::wait_read, std::move(onReadable));
  }
  void StopWatching() {
    boost::system::error_code ec;
    Lowest().socket().cancel(ec);
  }

  Clock::time_point idleSince;

 private:
  // Writes all of `buffers` within the response limit; each write of some of it is given
  // the stall limit to make progress.
  template <class Stream, class Buffers>
  awaitable<boost::system::error_code> WriteAll(Stream* s, const Buffers& buffers,
                                                const Limits& limits) {
    beast::tcp_stream& lowest = Lowest();
    const auto ceiling = Clock::now() + limits.response;
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
      lowest.expires_at(limits.Next(ceiling));
      auto [ec, n] = co_await s->async_write_some(rest, kTuple);
      if (ec) co_return ec;
      rest.consume(n);
    }
    co_return boost::system::error_code{};
  }

  template <class Stream>
  awaitable<Outcome> ExchangeOn(Stream* s, std::string head, OutgoingBody* body,
                                std::size_t maxBody, Limits limits) {
    Outcome out;
    beast::tcp_stream& lowest = Lowest();
    std::span<const char> piece;
    if (body != nullptr) {
      auto first = body->Next();
      if (!first) {
        out.error = first.error();
        co_return out;
      }
      piece = *first;
    }
    MidRequest(true);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                              asio::buffer(piece.data(), piece.size())};
    boost::system::error_code wec = co_await WriteAll(s, buffers, limits);
    while (!wec && body != nullptr && !piece.empty()) {
      auto next = body->Next();
      if (!next) {
        // Half a request went out: the connection cannot be used again.
        out.error = next.error();
        co_return out;
      }
      piece = *next;
      if (piece.empty()) break;
      wec = co_await WriteAll(s, asio::buffer(piece.data(), piece.size()), limits);
    }
    if (!wec && piece.empty()) MidRequest(false);
    if (Cancelled(co_await asio::this_coro::cancellation_state)) {
      out.error = core::Error::Canceled();
      co_return out;
    }
    // The answer is read even after a failed write: a store may refuse a request
    // before reading its body, answer, and close. Its head, then its body, must each
    // come within the response limit, with no pause longer than the stall limit.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBody);
    auto ceiling = Clock::now() + limits.response;
    lowest.expires_at(limits.Next(ceiling));
    auto [hec, hn] = co_await http::async_read_header(*s, buffer, parser, kTuple);
    if (hec) {
      out.answered = buffer.size() > 0;
      out.error = wec ? Failure("send the request to", "the store", wec)
                      : Failure("wait for the answer of", "the store", hec);
      co_return out;
    }
    out.answered = true;
    ceiling = Clock::now() + limits.response;
    while (!parser.is_done()) {
      lowest.expires_at(limits.Next(ceiling));
      auto [bec, bn] = co_await http::async_read_some(*s, buffer, parser, kTuple);
      if (bec) {
        out.error = Failure("read the answer of", "the store", bec);
        co_return out;
      }
    }
    lowest.expires_never();
    auto& msg = parser.get();
    S3Response response;
    response.status = static_cast<int>(msg.result_int());
    for (const auto& field : msg) {
      response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    response.body = std::move(msg.body());
    out.keepAlive = !wec && msg.keep_alive() && buffer.size() == 0;
    out.response = std::move(response);
    co_return out;
  }

  std::optional<beast::tcp_stream> plain_;
  std::optional<ssl::stream<beast::tcp_stream>> secure_;
  bool midRequest_ = false;  // some of a request went out, not all of it
};

// The idle connections of one loop, touched by its thread alone.
struct IdleShare {
  struct Entry {
    std::unique_ptr<Connection> conn;
    std::uint64_t id;  // names the entry to its watch
  };

  std::vector<Entry> idle;
  std::uint64_t lastId = 0;
  // idle.size(), readable from any thread.
  alignas(64) std::atomic<std::size_t> count{0};
};

// A loop's share, held by shared_ptr so that the watches of its connections can tell
// when it is gone.
struct LoopIdle {
  std::shared_ptr<IdleShare> share = std::make_shared<IdleShare>();
};

class BeastTransport final : public Transport {
 public:
  BeastTransport(const core::Loops& loops, TransportOptions options,
                 std::unique_ptr<ssl::context> tls)
      : options_(std::move(options)), tls_(std::move(tls)), shares_(loops) {
    proxy_ = options_.proxy.For(options_.endpoint);
  }

  ~BeastTransport() override {
    // Each loop's connections are closed on their loop; the watches hold no share.
    for (std::size_t i = 0; i < shares_.Size(); ++i) {
      asio::post(shares_.Loops().At(i), [share = std::move(shares_[i].share)] {});
    }
  }

  awaitable<core::Result<S3Response>> RoundTrip(core::Context ctx, WireRequest req) override {
    LoopIdle* mine = shares_.Local();
    if (mine == nullptr) {
      auto there = core::HopOntoLoop(shares_, RoundTrip(std::move(ctx), std::move(req)));
      co_return co_await std::move(there);
    }
    co_return co_await core::RunUnder(ctx, Attempt(std::move(req), mine->share));
  }

  std::size_t IdleConnections() const override {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shares_.Size(); ++i) {
      if (const auto& share = shares_[i].share) n += share->count.load(std::memory_order_relaxed);
    }
    return n;
  }

 private:
  std::string Head(const WireRequest& req) const {
    std::string head = req.method;
    head += ' ';
    // Plain http through a proxy: the absolute form names the store.
    if (proxy_ != nullptr && !options_.endpoint.tls) {
      head += "http://" + options_.endpoint.HostHeader();
    }
    head += req.target;
    head += " HTTP/1.1\r\n";
    for (const auto& h : req.headers) {
      head += h.name;
      head += ": ";
      head += h.value;
      head += "\r\n";
    }
    if (proxy_ != nullptr && !options_.endpoint.tls && !proxy_->authorization.Empty()) {
      head += "Proxy-Authorization: " + proxy_->authorization.Reveal() + "\r\n";
    }
    if (req.body != nullptr || req.method == "PUT" || req.method == "POST") {
      head += "Content-Length: ";
      head += std::to_string(req.body != nullptr ? req.body->ContentLength() : 0);
      head += "\r\n";
    }
    head += "\r\n";
    return head;
  }

  // On the loop whose idle connections `share` (a share of the transport's) holds.
  awaitable<core::Result<S3Response>> Attempt(WireRequest req,
                                              const std::shared_ptr<IdleShare>& share) {
    const std::string head = Head(req);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // A pooled connection the store closed meanwhile fails before any answer: the
    // request then goes once more over a fresh connection.
    for (int round = 0;; ++round) {
      std::unique_ptr<Connection> conn = TakeIdle(*share);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dialed = co_await Dial(executor);
        if (!dialed) co_return dialed.error();
        conn = std::move(*dialed);
      }
      if (req.body != nullptr) req.body->Rewind();
      Outcome out = co_await conn->Exchange(head, req.body, req.maxResponseBody, ExchangeLimits());
      if (out.response) {
        if (out.keepAlive) PutIdle(share, std::move(conn));
        co_return std::move(*out.response);
      }
      const bool cancelled = Cancelled(co_await asio::this_coro::cancellation_state);
      if (reused && !out.answered && round == 0 && !cancelled) continue;
      co_return out.error;
    }
  }

  Limits ExchangeLimits() const { return {options_.responseTimeout, options_.stallTimeout}; }

  // Connecting and the handshake see no byte until they end: each is bounded by the
  // stall limit as well as its own.
  awaitable<core::Result<std::unique_ptr<Connection>>> Dial(asio::any_io_executor executor) {
    auto conn = std::make_unique<Connection>(std::move(executor));
    const Endpoint& ep = options_.endpoint;
    const auto connectTimeout = ExchangeLimits().Bounded(options_.connectTimeout);
    if (proxy_ != nullptr) {
      if (auto st = co_await conn->Connect(proxy_->host, proxy_->port, connectTimeout); !st) {
        co_return st.error().Wrap("proxy");
      }
      if (ep.tls) {
        auto st =
            co_await conn->Tunnel(ep.Authority(), proxy_->authorization.Reveal(), connectTimeout);
        if (!st) co_return st.error();
      }
    } else if (auto st = co_await conn->Connect(ep.host, ep.port, connectTimeout); !st) {
      co_return st.error();
    }
    if (ep.tls) {
      if (auto st = co_await conn->Handshake(tls_.get(), ep.host,
                                             ExchangeLimits().Bounded(options_.handshakeTimeout));
          !st) {
        co_return st.error();
      }
    }
    co_return std::move(conn);
  }

  // The newest idle connection that is still fit for a request.
  static std::unique_ptr<Connection> TakeIdle(IdleShare& share) {
    std::vector<std::unique_ptr<Connection>> stale;  // closed once the list is consistent
    const auto now = Clock::now();
    for (std::size_t i = share.idle.size(); i-- > 0;) {
      std::unique_ptr<Connection> c = std::move(share.idle[i].conn);
      share.idle.erase(share.idle.begin() + static_cast<std::ptrdiff_t>(i));
      share.count.store(share.idle.size(), std::memory_order_relaxed);
      c->StopWatching();
      if (now - c->idleSince < kMaxIdle && c->LooksIdle()) return c;
      stale.push_back(std::move(c));
    }
    return nullptr;
  }

  void PutIdle(const std::shared_ptr<IdleShare>& share, std::unique_ptr<Connection> conn) {
    conn->idleSince = Clock::now();
    std::unique_ptr<Connection> oldest;  // closed once the list is consistent
    if (share->idle.size() >= options_.maxIdlePerHost) {
      oldest = std::move(share->idle.front().conn);
      share->idle.erase(share->idle.begin());
    }
    const std::uint64_t id = ++share->lastId;
    conn->WatchIdle([weak = std::weak_ptr<IdleShare>(share), id](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // taken for a request, or closing
      if (auto s = weak.lock()) Drop(*s, id);
    });
    share->idle.push_back({std::move(conn), id});
    share->count.store(share->idle.size(), std::memory_order_relaxed);
  }

  // Closes the idle connection `id` if it is still idle: its peer closed it.
  static void Drop(IdleShare& share, std::uint64_t id) {
    std::unique_ptr<Connection> closed;  // closed once the list is consistent
    for (auto it = share.idle.begin(); it != share.idle.end(); ++it) {
      if (it->id != id) continue;
      closed = std::move(it->conn);
      share.idle.erase(it);
      share.count.store(share.idle.size(), std::memory_order_relaxed);
      return;
    }
  }

  TransportOptions options_;
  std::unique_ptr<ssl::context> tls_;
  const ProxyServer* proxy_ = nullptr;  // into options_
  // Every connection goes to the one endpoint (through the one proxy, if any).
  core::PerLoop<LoopIdle> shares_;
};

}  // namespace

core::Result<std::shared_ptr<Transport>> NewTransport(const core::Loops& loops,
                                                      TransportOptions options) {
  if (loops.Size() == 0) return core::Error("the S3 client needs an event loop to run on");
  std::unique_ptr<ssl::context> tls;
  if (options.endpoint.tls) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
      return core::Error("TLS: cannot require version 1.2");
    }
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return core::Error("TLS: cannot load the system's root certificates: " + ec.message());
    tls->set_verify_mode(ssl::verify_peer);
  }
  return std::shared_ptr<Transport>(
      std::make_shared<BeastTransport>(loops, std::move(options), std::move(tls)));
}

}  // namespace storage
