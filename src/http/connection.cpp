// One connection: requests read one after another (keep-alive), each fully read before
// its route runs. Everything here runs on the connection's loop; the only blocking work
// of a request, writing its temporary file, is handed to the server's blocking pool
// (see request_body).
//
// Time limits: the head must arrive within TimeLimits::header, a body may pause for at
// most body between reads, an answer for at most write without the client taking any of
// it, and a kept-alive connection may wait idle for its next request. The handler's own
// time is not limited, but a client that closes or resets the connection while it runs
// cancels it.

#include "core/asio_context.hpp"
#include "http/access_log.hpp"
#include "http/answer_head.hpp"
#include "http/client_watch.hpp"
#include "http/dispatch.hpp"
#include "http/head_check.hpp"
#include "http/head_feed.hpp"
#include "http/limits.hpp"
#include "http/request_body.hpp"
#include "http/request_head.hpp"
#include "http/request_ids.hpp"
#include "http/server_request.hpp"
#include "http/server_state.hpp"
#include "http/text.hpp"
#include "support/logger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <optional>
#include <source_location>
#include <tuple>

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After refusing a request whose body is still coming, read and drop this much (or for
// this long) before closing, so the client sees the answer rather than a reset.
constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;
constexpr auto kDrainTime = 500ms;

bool IsDisconnect(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

asio::awaitable<void> Drain(tcp::socket& socket) {
  std::array<char, 16 * 1024> sink;
  std::size_t total = 0;
  while (total < kMaxDrain) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
    total += n;
  }
}

// `limit` after `now`; a zero limit is none.
Connection::Clock::time_point Within(Connection::Clock::duration limit,
                                     Connection::Clock::time_point now = Connection::Clock::now()) {
  if (limit <= Connection::Clock::duration::zero()) return Connection::Clock::time_point::max();
  return now + limit;
}

// Writes the answer of `request`, with the connection's own fields (the request id it
// echoes and the cross-origin fields `cors`), head and body in one gather write, allowing
// the client `limit` without taking any of it. Returns false when the connection broke.
// `now`: the clock as read in this same run of the loop, when nothing waited since (a
// framework answer right after its head); without it the write's limit starts from a
// fresh reading.
asio::awaitable<bool> WriteAnswer(Connection& conn, Connection::Clock::duration limit,
                                  const ServerRequest& request, bool keepAlive,
                                  const CorsPolicy::Fields& cors,
                                  std::optional<Connection::Clock::time_point> now = {}) {
  const auto body = BuildAnswerHead(conn.answerHead, request, keepAlive, conn.requestId, cors);
  std::array<asio::const_buffer, 2> parts{asio::buffer(conn.answerHead), asio::buffer(body)};
  const std::uint64_t total = parts[0].size() + parts[1].size();
  boost::system::error_code ec;
  while (!ec && parts[0].size() + parts[1].size() > 0) {
    conn.ExpectSendProgress(limit, now ? *now : Connection::Clock::now());
    now.reset();  // a later part follows a wait for the client
    auto [wec, n] = parts[0].size() > 0 ? co_await conn.socket.async_write_some(parts, kTuple)
                                        : co_await conn.socket.async_write_some(parts[1], kTuple);
    ec = wec;
    for (auto& part : parts) {
      const auto taken = std::min(n, part.size());
      part += taken;
      n -= taken;
    }
  }
  conn.Expect(Connection::Clock::time_point::max());
  if (!ec) {
    conn.answeredStatus = request.ResponseStatus();
    conn.answeredBytes = total;
  }
  co_return !ec;
}

// A framework answer while reading: plain text (and the cross-origin fields the request
// earned), then the connection is closed. `retryLater`: what failed comes back by itself
// (descriptors), so the answer says when to ask again.
asio::awaitable<void> Refuse(ServerState& state, Connection& conn, int status, std::string body,
                             const CorsPolicy::Fields& cors, bool retryLater = false) {
  auto& socket = conn.socket;
  ServerRequest answer("", "", {}, core::Context::Background());
  answer.Answer(status, std::move(body));
  if (retryLater) answer.AddResponseHeader("Retry-After", "1");
  if (!co_await WriteAnswer(conn, state.limits.write, answer, false, cors)) co_return;
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) co_await (Drain(socket) || core::Sleep(kDrainTime));
}

std::optional<std::string_view> OptionalField(const HeadFields& fields, std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value());
}

// "address:port" ("[address]:port" for IPv6); empty once the socket is closed.
std::string RemoteAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = peer.address();
  const auto text = address.to_string();
  return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(peer.port());
}

// `fields` written over `out`, whose storage is reused.
void CopyFields(const HeadFields& fields, ServerRequest::Fields& out) {
  out.resize(static_cast<std::size_t>(std::distance(fields.begin(), fields.end())));
  auto to = out.begin();
  for (const auto& f : fields) {
    to->first.assign(f.name_string());
    to->second.assign(f.value());
    ++to;
  }
}

// Reads the rest of the request line and header fields into `parser`, which FeedHead
// found incomplete (`used`: as FeedHead's), under FeedHead's head rule.
asio::awaitable<boost::system::error_code> ReadRestOfHeader(tcp::socket& socket,
                                                            beast::flat_buffer& buffer,
                                                            HeadParser& parser, std::size_t& used) {
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kHeadReadChunk), kTuple);
    if (ec) co_return ec;
    buffer.commit(n);
    if (auto fed = FeedHead(parser, buffer, used); fed != bhttp::error::need_more) co_return fed;
  }
}

// The answer to a head that could not be read (ec: why), on its own frame: few requests
// need it, and every request's frame would hold its temporaries.
asio::awaitable<void> RefuseUnreadHead(ServerState& state, Connection& conn,
                                       beast::flat_buffer& buffer, HeadParser& head,
                                       boost::system::error_code ec, RequestTally& tally,
                                       AccessRecord& access) {
  AssignRequestIdFields(access.ids, std::nullopt, std::nullopt);
  conn.requestId = access.ids.front().second;
  // The parser holds the fields it took before it gave up; the rest is still raw.
  const auto& partial = head.get();
  const auto raw = buffer.data();
  const auto cors = state.cors.AnswerFieldsFromRawHead(
      std::string_view(static_cast<const char*>(raw.data()), raw.size()),
      partial[bhttp::field::origin], partial.find(bhttp::field::cookie) != partial.end());
  if (ec == bhttp::error::header_limit)
    co_await Refuse(state, conn, tally.Answer(431), "Request Header Fields Too Large", cors);
  else
    co_await Refuse(state, conn, tally.Answer(400), ec.message(), cors);
}

// Reads the body of `request`, whose head `head` announced one, into the request (or
// refuses it). Returns whether the request is to be served; when not, the connection
// ends. On its own frame, as RefuseUnreadHead.
asio::awaitable<bool> ReadBody(ServerState& state, Connection& conn, beast::flat_buffer& buffer,
                               const HeadParser& head, ServerRequest& request, RequestTally& tally,
                               AccessRecord& access, const CorsPolicy::Fields& cors) {
  const auto& header = head.get();
  BodyFraming framing;
  framing.chunked = head.chunked();
  framing.length = head.content_length().value_or(0);
  framing.contentType = header[bhttp::field::content_type];
  framing.contentEncoding = header[bhttp::field::content_encoding];
  // A head the middleware refuses gets that answer whatever the body holds; the body is
  // still read and its form parsed, so a malformed one is still answered 400 first,
  // but nothing of its parts is kept.
  if (auto refusal = RefusalOfHead(state.tables.Middleware(), request)) {
    request.SetHeadRefusal(std::move(*refusal));
    framing.dropContents = true;
  }
  const auto outcome = co_await ReadRequestBody(state, conn, buffer, framing, request);
  switch (outcome.kind) {
    case BodyOutcome::kRead:
      tally.Body(outcome.bytes);
      access.requestBytes = outcome.bytes;
      co_return true;
    case BodyOutcome::kDisconnected:
      co_return false;
    case BodyOutcome::kStoreFailed:
      if (state.logger) {
        std::vector<support::Field> fields{{"error", outcome.reason}};
        for (const auto& [key, value] : access.ids) fields.push_back({key, value});
        state.logger->Log(support::Level::kError, "Failed to store an uploaded form",
                          std::move(fields), std::source_location::current());
      }
      co_await Refuse(state, conn, tally.Answer(outcome.status), outcome.reason, cors,
                      outcome.status == 503);
      co_return false;
    case BodyOutcome::kRefused:
      co_await Refuse(state, conn, tally.Answer(outcome.status), outcome.reason, cors);
      co_return false;
  }
  co_return false;
}

// The parser and the request of the one request a connection serves at a time, made once
// per connection and remade for each request. They are kept out of ServeRequest's frame:
// a coroutine frame over Asio's recycling size (about 1 KiB) goes to malloc and back on
// every request, and takes one of the loop's recycled blocks with it, so that the next
// frames go to malloc too.
struct RequestSlot {
  // What the parser allocates for a head (its start line, an element per field): most
  // heads fit the inline part, a larger one takes more from the heap until the request
  // is done.
  std::array<std::byte, 2048> headMemory;
  std::pmr::monotonic_buffer_resource headArena{headMemory.data(), headMemory.size()};
  std::optional<HeadParser> head;
  std::optional<ServerRequest> request;
  // The last request's header fields, taken back from it so that the next one's copy
  // reuses their storage.
  ServerRequest::Fields fields;
};

// Serves one request whose first bytes are in `buffer`, noting in `access` what its
// access record tells and in `tally` what the metrics count. `access.started` is the
// clock as read when those bytes came, in this same run of the loop. Returns whether the
// connection may carry another request.
asio::awaitable<bool> ServeRequest(ServerState& state, Connection& conn, beast::flat_buffer& buffer,
                                   AccessRecord& access, RequestSlot& slot, RequestTally& tally) {
  auto& socket = conn.socket;
  // The clock's reading of this run of the loop, for the time limits, while nothing has
  // waited since it was taken.
  std::optional<Connection::Clock::time_point> now = access.started;
  // Both go when the request is done, the request first.
  struct ClearAtEnd {
    RequestSlot& slot;
    ~ClearAtEnd() {
      if (slot.request) slot.fields = slot.request->TakeFields();
      slot.request.reset();
      slot.head.reset();
      slot.headArena.release();
    }
  } clearAtEnd{slot};
  auto& head = slot.head.emplace(std::piecewise_construct, std::make_tuple(),
                                 std::make_tuple(HeadAllocator(&slot.headArena)));
  head.header_limit(kHeaderLimit);
  head.body_limit(boost::none);  // checked below, after a possible 100 Continue
  // Most heads came whole with the read that woke the connection: they are parsed here,
  // without a coroutine frame for the reads that may follow.
  std::size_t headUsed = 0;
  auto headRead = buffer.size() > 0 ? FeedHead(head, buffer, headUsed)
                                    : boost::system::error_code(bhttp::error::need_more);
  if (headRead == bhttp::error::need_more) {
    now.reset();
    headRead = co_await ReadRestOfHeader(socket, buffer, head, headUsed);
  }
  if (headRead) {
    if (!IsDisconnect(headRead))
      co_await RefuseUnreadHead(state, conn, buffer, head, headRead, tally, access);
    co_return false;
  }
  conn.Enter(Connection::kActive, now ? *now : Connection::Clock::now());
  conn.Expect(Connection::Clock::time_point::max());
  const auto& header = head.get();
  tally.Head(header.method_string(), header.target());
  AssignRequestIdFields(access.ids, OptionalField(header, "X-Request-Id"),
                        OptionalField(header, "traceparent"));
  conn.requestId = access.ids.front().second;
  if (state.accessLog) {
    access.method = header.method_string();
    access.route = TargetPath(header.target());
  }
  const auto cors = state.cors.AnswerFields(header[bhttp::field::origin],
                                            header.find(bhttp::field::cookie) != header.end());
  auto& fields = slot.fields;
  CopyFields(header, fields);
  if (auto st = CheckRequestHead(header.version(), fields); !st) {
    co_await Refuse(state, conn, tally.Answer(400), st.error().Text(), cors);
    co_return false;
  }
  if (header.version() >= 11) {
    if (const auto expect = header[bhttp::field::expect];
        EqualsIgnoreCase(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn.ExpectWithin(state.limits.write);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
      conn.Expect(Connection::Clock::time_point::max());
      if (ec) co_return false;
      now.reset();
    }
  }
  const auto length = head.content_length();
  if (length && *length > kBodyLimit) {
    co_await Refuse(state, conn, tally.Answer(413), "Request Entity Too Large", cors);
    co_return false;
  }
  const bool keepAlive = head.keep_alive();
  auto& request = slot.request.emplace(
      std::string(header.method_string()), std::string(header.target()), std::move(fields),
      ServerRequest::ChildOf{conn.loop->serverCtx}, conn.loop->index);
  request.SetIdFields(access.ids);
  request.SetStarted(access.started);
  struct CancelAtEnd {
    const ServerRequest& request;
    ~CancelAtEnd() { request.CancelContext(); }
  } cancelAtEnd{request};

  if (head.chunked() || (length && *length > 0)) {
    if (!co_await ReadBody(state, conn, buffer, head, request, tally, access, cors))
      co_return false;
    now.reset();
  }

  // A running handler is never cut short by the client's limits: whichever the body's
  // last read left armed ends here.
  conn.Expect(Connection::Clock::time_point::max());
  if (!state.cors.AnswerPreflight(state.tables, request)) {
    if (const auto* route = Route(state.tables, request)) {
      // A client that goes away while the handler runs cancels the request, as a
      // shutdown would; the watch ends before the answer uses the socket.
      ClientWatch watch(conn, request);
      co_await RunHandler(*route, request, state.logger.get());
      now.reset();
    }
  }
  // The form (its temporary file, its share of the form memory) goes before the answer is
  // written, not with the request after it: once the last byte is out the loop may run
  // other work before it comes back here, and a client that has its answer must find
  // nothing of its request still held.
  request.ReleaseForm();
  if (state.accessLog) access.added = request.TakeAddedLogFields();
  tally.Answer(request.ResponseStatus());
  const bool again = keepAlive && !state.draining;
  co_return co_await WriteAnswer(conn, state.limits.write, request, again && !state.stopping, cors,
                                 now) &&
      again;
}

// Serves the connection's requests one after another.
asio::awaitable<void> ServeRequests(ServerState& state, Connection& conn) {
  beast::flat_buffer buffer;
  const auto& limits = state.limits;
  // The first request's head is timed from the acceptance.
  if (limits.header > Connection::Clock::duration::zero()) conn.Expect(conn.since + limits.header);
  bool first = true;
  // The client's address, read once per connection (the access log's alone).
  const std::string remote = state.accessLog ? RemoteAddress(conn.socket) : std::string();
  const auto slot = std::make_unique<RequestSlot>();
  // When the last request was done with (its answer written, its entries made).
  Connection::Clock::time_point done;
  for (;;) {
    const bool pipelined = buffer.size() > 0;
    if (!pipelined) {
      // Waiting between requests: Shutdown may close the connection now.
      if (!first) {
        conn.Enter(Connection::kIdle, done);
        // Armed no later than a head's limit, so that the head which follows needs no
        // re-arming of the timer.
        conn.Expect(Within(limits.idle, done), Within(limits.header, done));
        // What a body's reads grew the buffer to is not kept while the connection idles.
        if (buffer.capacity() > kHeadReadChunk) buffer.shrink_to_fit();
      }
      auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kHeadReadChunk), kTuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    // One reading of the clock as the head comes: a pipelined one was there already when
    // the last request was done with.
    const auto now = pipelined ? done : Connection::Clock::now();
    conn.Enter(Connection::kHead, now);
    if (!first) conn.Expect(Within(limits.header, now));
    first = false;
    // The request, and its access record once it was answered. Served in this frame,
    // which lives as long as the connection: a frame of its own would be one more per
    // request.
    AccessRecord access;
    access.started = now;
    // The connection's id list, its storage reused from request to request.
    access.ids = std::move(conn.idFields);
    conn.answeredStatus = 0;
    RequestTally tally(state.metrics.get(), conn.slot, now);
    const bool again = co_await ServeRequest(state, conn, buffer, access, *slot, tally);
    // One reading for the request's duration, in the metrics and the access log, and for
    // the idle wait that may follow at once.
    done = Connection::Clock::now();
    tally.Finish(done);
    if (state.accessLog && conn.answeredStatus != 0) {
      access.status = conn.answeredStatus;
      access.answerBytes = conn.answeredBytes;
      access.duration = done - access.started;
      access.remote = remote;
      LogAccess(*state.accessLog, access);
    }
    conn.idFields = std::move(access.ids);
    if (!again || state.stopping) co_return;
  }
}

asio::awaitable<void> Serve(std::shared_ptr<ServerState> state, LoopShare& loop,
                            std::shared_ptr<Connection> conn) {
  conn->loop = &loop;
  conn->id = ++loop.nextId;
  loop.connections.emplace(conn->id, conn);
  if (state->metrics) {
    conn->slot = state->metrics->Registry().Slot(loop.index);
    state->metrics->ConnectionOpened(conn->slot);
  }
  try {
    co_await ServeRequests(*state, *conn);
  } catch (const std::exception& e) {
    if (state->logger) state->logger->Error("Connection failed", core::Error(e.what()));
  }
  conn->StopWatching();
  boost::system::error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn->socket.close(ec);
  if (state->metrics) state->metrics->ConnectionClosed(conn->slot);
  loop.connections.erase(conn->id);
  if (state->open.fetch_sub(1) == 1 && state->stopping) {
    std::lock_guard lock(state->mu);
    state->changed.notify_all();
  }
}

asio::awaitable<void> ServeRefusal(tcp::socket socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 19\r\nConnection: close\r\n\r\nService Unavailable";
  co_await asio::async_write(socket, asio::buffer(kBusy), kTuple);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

void Connection::Expect(Clock::time_point at, Clock::time_point armBy) {
  sendLimit_ = Clock::duration::zero();
  deadline = at;
  const auto wake = std::min(at, armBy);
  if (wake < armed) Arm(wake);
}

void Connection::ExpectWithin(Clock::duration limit) {
  Expect(Within(limit));
}

void Connection::ExpectSendProgress(Clock::duration limit, Clock::time_point now) {
  if (limit <= Clock::duration::zero()) return Expect(Clock::time_point::max());
  const auto look = now + limit / 4;
  Expect(now + limit, look);
  sendLimit_ = limit;
  nextLook_ = look;
  // The write just begun adds to the queue: its first look only takes the level.
  sendQueued_ = -1;
}

void Connection::LookAtSendQueue(Clock::time_point now) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) {
    sendLimit_ = Clock::duration::zero();  // the write's own progress is all that counts
    return;
  }
  if (sendQueued_ >= 0 && queued < sendQueued_) deadline = std::max(deadline, now + sendLimit_);
  sendQueued_ = queued;
  nextLook_ = now + sendLimit_ / 4;
}

void Connection::Arm(Clock::time_point at) {
  armed = at;
  timer.expires_at(at);  // a wait still pending ends with operation_aborted
  timer.async_wait([weak = weak_from_this(), at](boost::system::error_code ec) {
    auto self = weak.lock();
    // A wait that was replaced (its completion may have been queued already) is ignored.
    if (!self || ec || self->armed != at) return;
    self->armed = Clock::time_point::max();
    if (self->deadline == Clock::time_point::max()) return;
    const auto now = Clock::now();
    if (self->sendLimit_ > Clock::duration::zero() && now >= self->nextLook_)
      self->LookAtSendQueue(now);
    if (now < self->deadline) {
      const bool looking = self->sendLimit_ > Clock::duration::zero();
      self->Arm(looking ? std::min(self->deadline, self->nextLook_) : self->deadline);
      return;
    }
    boost::system::error_code ignored;
    self->socket.close(ignored);
  });
}

void Connection::StopWatching() {
  deadline = Clock::time_point::max();
  armed = Clock::time_point::max();
  timer.cancel();
}

LoopShare::LoopShare(asio::io_context& loop, std::size_t index)
    : io(loop),
      index(index),
      serverCtx(core::Context::Background().WithCancelOn(std::make_shared<core::IoLoop>(loop))) {}

void SpawnConnection(std::shared_ptr<ServerState> state, LoopShare& loop,
                     std::shared_ptr<Connection> conn) {
  auto ex = conn->socket.get_executor();
  asio::co_spawn(ex, Serve(std::move(state), loop, std::move(conn)), asio::detached);
}

void SpawnRefusal(tcp::socket socket) {
  auto ex = socket.get_executor();
  asio::co_spawn(ex, ServeRefusal(std::move(socket)), asio::detached);
}

}  // namespace http
