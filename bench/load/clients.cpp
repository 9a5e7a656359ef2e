#include "clients.hpp"

#include "form.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <random>

namespace load {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors arrive as the first element of the result instead of as exceptions, so each client can
// count a failed operation and go on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;

tcp::endpoint Loopback(int port) {
  return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

// 32 bits of microseconds hold about 71 minutes, far more than the default request deadline of 180
// seconds.
std::uint32_t MicrosecondsSince(Clock::time_point t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

struct Answer {
  int status = 0;
  std::string body;
  int retryAfterSeconds = -1;  // -1: no Retry-After; an HTTP date counts as 1
};

int RetryAfterSeconds(const beast::http::fields& headers) {
  const auto it = headers.find("Retry-After");
  if (it == headers.end()) return -1;
  const std::string value(it->value());
  char* end = nullptr;
  const long v = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || v < 0) return 1;
  return static_cast<int>(std::min(v, 3600L));
}

// Closes the socket when a request overstays its deadline, which ends the operations
// pending on it; disarmed when the request ends first.
class Watchdog {
 public:
  Watchdog(tcp::socket& socket, Clock::duration limit) : state_(std::make_shared<State>(socket)) {
    state_->timer.expires_after(limit);
    // The handler holds its own reference to the state, because it can run after the Watchdog is
    // gone: cancelling only queues it.
    state_->timer.async_wait([state = state_](boost::system::error_code ec) {
      // A cancelled wait carries an error. A timer that had already expired when it was cancelled
      // does not, and then the null socket is what stops the handler from closing a connection
      // that may be in use by the next request.
      if (ec || state->socket == nullptr) return;
      state->fired = true;
      state->socket->close(ec);
    });
  }
  ~Watchdog() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Closing the socket makes the pending operation fail like any other error; this tells a missed
  // deadline from a failure of the connection.
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(tcp::socket& s) : timer(s.get_executor()), socket(&s) {}
    asio::steady_timer timer;
    tcp::socket* socket;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

// One kept-alive client connection, opened again whenever the last one ended.
class Connection {
 public:
  Connection(const asio::any_io_executor& ex, int port) : socket_(ex), port_(port) {}

  asio::awaitable<Answer> Exchange(const OutgoingRequest& req, Clock::duration limit) {
    Answer a;
    Watchdog dog(socket_, limit);
    if (!socket_.is_open()) {
      buffer_.clear();
      auto [ec] = co_await socket_.async_connect(Loopback(port_), kTuple);
      if (ec) {
        a.status = dog.Fired() ? kTimedOut : kConnectFailed;
        a.body = ec.message();
        Close();
        // A service that is gone refuses at once: no spinning on it.
        asio::steady_timer pause(socket_.get_executor(), std::chrono::milliseconds(200));
        co_await pause.async_wait(kTuple);
        co_return a;
      }
      // As browsers do: without it the tail of a large request waits on a delayed
      // acknowledgement (40 ms) now and then.
      boost::system::error_code ignored;
      socket_.set_option(tcp::no_delay(true), ignored);
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(req.pieces.size());
    for (auto piece : req.pieces) buffers.emplace_back(piece.data(), piece.size());
    // A service that answers before it has read everything still answers: read on after
    // a failed write.
    auto [wec, written] = co_await asio::async_write(socket_, buffers, kTuple);
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [rec, read] = co_await beast::http::async_read(socket_, buffer_, parser, kTuple);
    if (rec) {
      a.status = dog.Fired() ? kTimedOut : kNoAnswer;
      a.body =
          (wec ? "writing: " + wec.message() + "; " : std::string()) + "reading: " + rec.message();
      Close();
      co_return a;
    }
    a.status = static_cast<int>(parser.get().result_int());
    a.body = std::move(parser.get().body());
    a.retryAfterSeconds = RetryAfterSeconds(parser.get().base());
    if (!parser.get().keep_alive()) Close();
    co_return a;
  }

 private:
  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  tcp::socket socket_;
  int port_;
  beast::flat_buffer buffer_;
};

// Counts a client among the running ones from its spawning to its end.
class Running {
 public:
  explicit Running(Flags& f) : flags_(f) {}
  ~Running() { flags_.running.fetch_sub(1); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  Flags& flags_;
};

// The count goes up here, before the coroutine has run at all, so a caller waiting for zero cannot
// miss a client that is spawned but not yet started. The Running object at the top of each client
// takes it down again, also when an exception ends the client.
void Spawn(asio::io_context& io, Flags& flags, asio::awaitable<void> client) {
  flags.running.fetch_add(1);
  asio::co_spawn(io, std::move(client), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "load: a client failed: %s\n", x.what());
    }
  });
}

// Counts failures by their text, so equal ones share one entry. The body is cut to 160 characters
// and its line breaks become blanks, which keeps an entry on one line; a given reason goes first,
// with the body in parentheses.
void Unexpected(Tally& t, Kind kind, const Answer& a, const std::string& why = {}) {
  std::string body = a.body.substr(0, 160);
  for (auto& ch : body)
    if (ch == '\n' || ch == '\r') ch = ' ';
  t.unexpected[std::string(KindName(kind)) + " " + StatusName(a.status) + ": " +
               (why.empty() ? body : why + " (" + body + ")")]++;
}

// One request as its client sees it: sent again after a 503 with Retry-After (up to
// s.retries times), its latency the whole wait, its status the last answer's.
asio::awaitable<Answer> Timed(Connection& conn, const OutgoingRequest& req, const LoadSetup& s,
                              KindTally& t) {
  constexpr auto kLongestRetryWait = std::chrono::seconds(5);
  const auto start = Clock::now();
  Answer a;
  for (int attempt = 0;; ++attempt) {
    a = co_await conn.Exchange(req, s.requestDeadline);
    t.bytesSent += req.Size();
    if (a.status != 503) break;
    t.unavailableMs.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.flags->origin)
            .count()));
    if (a.retryAfterSeconds < 0) break;
    if (attempt >= s.retries || s.flags->stopLoad) {
      if (s.retries > 0) ++t.retriesExhausted;
      break;
    }
    ++t.retried;
    asio::steady_timer wait(
        co_await asio::this_coro::executor,
        std::min<Clock::duration>(std::chrono::seconds(a.retryAfterSeconds), kLongestRetryWait));
    co_await wait.async_wait(kTuple);
  }
  t.latencyUs.push_back(MicrosecondsSince(start));
  t.statuses[a.status]++;
  co_return a;
}

// Two 32-bit draws fill the 64-bit seed. The device is per thread, so drivers do not share it.
std::mt19937_64 Seeded() {
  static thread_local std::random_device rd;
  return std::mt19937_64((static_cast<std::uint64_t>(rd()) << 32) | rd());
}

asio::awaitable<void> Rejecter(const LoadSetup& s, ThreadRecords& rec, QuizRef quiz, int index) {
  Running running(*s.flags);
  Connection conn(co_await asio::this_coro::executor, s.port);
  auto rng = Seeded();
  for (int n = index; !s.flags->stopLoad; ++n) {
    const auto kind = static_cast<Kind>(n % 3);
    FormBuilder form(*s.pool);
    form.Value("quiz", std::to_string(quiz.id));
    form.File("image", "rejected.bin", s.pool->Make(LogUniform(rng, 16 * kKiB, 256 * kKiB)));
    std::optional<std::string> token;
    if (kind == Kind::kBadSignature) token = s.tokens.badSignature;
    if (kind == Kind::kExpired) token = s.tokens.expired;
    const OutgoingRequest req = form.Finish("/quiz/putImages", token);
    Tally& tally = rec.At(s.flags->phase);
    const Answer a = co_await Timed(conn, req, s, tally.kinds[static_cast<int>(kind)]);
    const char* want = kind == Kind::kNoToken ? "no JWT found" : "invalid JWT";
    if (a.status != 401 || a.body != want) Unexpected(tally, kind, a);
  }
}

// Waits until the thread's image budget allows `bytes` more.
asio::awaitable<void> PaceImages(const LoadSetup& s, ThreadRecords& rec, std::uint64_t bytes) {
  // Zero or less turns pacing off.
  if (s.imageBytesPerSecondPerThread <= 0) co_return;
  const auto now = Clock::now();
  // Unused time is not saved up: after a quiet spell the next request starts now, with no burst to
  // catch up.
  if (rec.imagesPacedUntil < now) rec.imagesPacedUntil = now;
  const auto start = rec.imagesPacedUntil;
  // The slot is taken before sleeping, so the thread's other clients queue behind it. At 4000000
  // bytes per second, two requests of 8000000 bytes arriving together start at 0 and 2 seconds,
  // and a third would start at 4. Nothing suspends between reading and moving the mark.
  rec.imagesPacedUntil += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / s.imageBytesPerSecondPerThread));
  if (start <= now) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, start);
  co_await timer.async_wait(kTuple);
}

asio::awaitable<void> ImageClient(const LoadSetup& s, ThreadRecords& rec, QuizRef quiz) {
  Running running(*s.flags);
  Connection conn(co_await asio::this_coro::executor, s.port);
  auto rng = Seeded();
  while (!s.flags->stopLoad) {
    const int count = 1 + static_cast<int>(rng() % static_cast<unsigned>(s.maxImagesPerRequest));
    std::vector<std::pair<std::string, Recipe>> sent;  // file name, content
    FormBuilder form(*s.pool);
    form.Value("quiz", std::to_string(quiz.id));
    for (int i = 0; i < count; ++i) {
      sent.emplace_back("img" + std::to_string(i) + ".bin",
                        s.pool->Make(LogUniform(rng, 16 * kKiB, s.maxImage)));
      form.File("image", sent.back().first, sent.back().second);
    }
    const OutgoingRequest req = form.Finish("/quiz/putImages", s.tokens.valid);
    co_await PaceImages(s, rec, req.Size());
    if (s.flags->stopLoad) break;
    Tally& tally = rec.At(s.flags->phase);
    KindTally& t = tally.kinds[static_cast<int>(Kind::kImages)];
    const Answer a = co_await Timed(conn, req, s, t);
    if (a.status != 200) {
      Unexpected(tally, Kind::kImages, a);
      continue;
    }
    // {"img0.bin":"<generated name>",...}: one member per file name sent.
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(a.body, ec);
    const auto* names = ec ? nullptr : v.if_object();
    if (names == nullptr || names->size() != sent.size()) {
      Unexpected(tally, Kind::kImages, a, "not a map of the file names sent");
      continue;
    }
    for (const auto& [file, content] : sent) {
      const auto* name = names->if_contains(file);
      if (name == nullptr || !name->is_string() || name->as_string().size() != 20) {
        Unexpected(tally, Kind::kImages, a, "no generated name for " + file);
        continue;
      }
      rec.images.emplace_back("tolvaimages/" + quiz.qid + "/" + std::string(name->as_string()),
                              content);
      ++t.objectsAnswered;
    }
  }
}

asio::awaitable<void> Customizer(const LoadSetup& s, ThreadRecords& rec, QuizRef quiz,
                                 CustomLedger& ledger) {
  Running running(*s.flags);
  Connection conn(co_await asio::this_coro::executor, s.port);
  auto rng = Seeded();
  while (!s.flags->stopLoad) {
    // Each asset is left out now and then, and the number of fonts varies, so keys are
    // also kept from an earlier request while others are replaced.
    bool script = rng() % 5 != 0;
    const bool style = rng() % 5 != 0;
    const int fonts = static_cast<int>(rng() % 4);
    if (!style && fonts == 0) script = true;
    std::map<std::string, Recipe> objects;  // key, content
    FormBuilder form(*s.pool);
    form.Value("quiz", std::to_string(quiz.id));
    if (script) {
      const Recipe r = s.pool->Make(LogUniform(rng, 16 * kKiB, 2 * kMiB));
      form.File("script", "app.js", r);
      objects["tolvascript/" + quiz.qid + ".js"] = r;
    }
    if (style) {
      const Recipe r = s.pool->Make(LogUniform(rng, 16 * kKiB, 1 * kMiB));
      form.File("style", "app.css", r);
      objects["tolvastyle/" + quiz.qid + ".css"] = r;
    }
    for (int i = 0; i < fonts; ++i) {
      const std::string name = "font" + std::to_string(i) + ".woff2";
      const Recipe r = s.pool->Make(LogUniform(rng, 16 * kKiB, 1 * kMiB));
      form.File("fonts", name, r);
      objects["tolvafonts/" + quiz.qid + "/" + name] = r;
    }
    Tally& tally = rec.At(s.flags->phase);
    KindTally& t = tally.kinds[static_cast<int>(Kind::kCustomization)];
    const Answer a = co_await Timed(conn, form.Finish("/quiz/customization", s.tokens.valid), s, t);
    const bool stored = a.status == 200 && a.body == "OK";
    ledger.Sent(objects, stored);
    if (stored)
      t.objectsAnswered += objects.size();
    else
      Unexpected(tally, Kind::kCustomization, a);
  }
}

// One dribbled connection: the reader notes how it ended, the writer sends.
struct SlowConnection {
  explicit SlowConnection(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;  // the writer's pause; the reader cuts it short at the end
  bool ended = false;
  std::string received;
};

// Reads on after enough text has been kept, since only a read shows that the service has closed
// the connection. The shared pointer keeps the socket alive for this reader after the writer has
// let go of it.
asio::awaitable<void> ReadUntilEnd(std::shared_ptr<SlowConnection> c) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), kTuple);
    if (c->received.size() < 4096) c->received.append(chunk.data(), n);
    if (ec) break;
  }
  // Set before the cancel, so the writer finds it true when it wakes. A cancel only ends a wait
  // already under way, so the writer also tests the flag before it starts another.
  c->ended = true;
  c->timer.cancel();
}

// "HTTP/1.1 408 ..." -> 408; 0 when nothing was answered.
int AnsweredStatus(const std::string& received) {
  // Twelve characters are the least that hold the three status digits, which start at offset 9.
  if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12) return 0;
  return std::atoi(received.c_str() + 9);
}

asio::awaitable<void> SlowClient(const LoadSetup& s, ThreadRecords& rec, QuizRef quiz, bool body) {
  Running running(*s.flags);
  const auto ex = co_await asio::this_coro::executor;
  auto rng = Seeded();
  FormBuilder form(*s.pool);
  form.Value("quiz", std::to_string(quiz.id));
  form.File("image", "slow.bin", s.pool->Make(512));
  const OutgoingRequest req = form.Finish("/quiz/putImages", s.tokens.valid);
  std::string text;
  for (auto piece : req.pieces) text.append(piece);
  const std::size_t burst = body ? req.pieces.front().size() : 0;  // the head, at once
  // Spread over one interval, so that the connections do not write in step.
  asio::steady_timer pause(ex);
  pause.expires_after(std::chrono::milliseconds(
      rng() %
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(s.slowInterval).count() + 1)));
  co_await pause.async_wait(kTuple);
  while (!s.flags->stopSlow) {
    auto c = std::make_shared<SlowConnection>(ex);
    if (auto [ec] = co_await c->socket.async_connect(Loopback(s.port), kTuple); ec) {
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    Tally& tally = rec.At(s.flags->phase);
    SlowTally& t = body ? tally.slowBodies : tally.slowHeads;
    ++t.opened;
    const auto opened = Clock::now();
    asio::co_spawn(ex, ReadUntilEnd(c), asio::detached);
    if (burst > 0) co_await asio::async_write(c->socket, asio::buffer(text.data(), burst), kTuple);
    for (std::size_t i = burst; i < text.size() && !c->ended && !s.flags->stopSlow; ++i) {
      c->timer.expires_after(s.slowInterval);
      co_await c->timer.async_wait(kTuple);
      if (c->ended || s.flags->stopSlow) break;
      if (auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(&text[i], 1), kTuple);
          ec)
        break;  // closed: the reader sees the end as well
    }
    while (!c->ended && !s.flags->stopSlow) {
      c->timer.expires_after(std::chrono::seconds(1));
      co_await c->timer.async_wait(kTuple);
    }
    if (!c->ended) {
      ++t.openAtEnd;
      boost::system::error_code ec;
      c->socket.close(ec);
      break;
    }
    ++t.closedByService;
    t.openMs.push_back(MicrosecondsSince(opened) / 1000);
    ++t.answers[AnsweredStatus(c->received)];
  }
}

asio::awaitable<void> LagProbe(const LoadSetup& s, ThreadRecords& rec) {
  Running running(*s.flags);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!s.flags->stopProbe) {
    const auto due = Clock::now() + std::chrono::milliseconds(50);
    timer.expires_at(due);
    co_await timer.async_wait(kTuple);
    rec.At(s.flags->phase).loopLagUs.push_back(MicrosecondsSince(due));
  }
}

}  // namespace

// The coroutine keeps references to s and rec, so both must outlive it, until flags.running is
// back at zero. The quiz is moved into the coroutine and needs no such care. The same holds for
// the functions below.
void SpawnRejecter(asio::io_context& io, const LoadSetup& s, ThreadRecords& rec, QuizRef quiz,
                   int index) {
  Spawn(io, *s.flags, Rejecter(s, rec, std::move(quiz), index));
}

void SpawnImageClient(asio::io_context& io, const LoadSetup& s, ThreadRecords& rec, QuizRef quiz) {
  Spawn(io, *s.flags, ImageClient(s, rec, std::move(quiz)));
}

// The ledger is held by reference as well and must last as long as the client.
void SpawnCustomizer(asio::io_context& io, const LoadSetup& s, ThreadRecords& rec, QuizRef quiz,
                     CustomLedger& ledger) {
  Spawn(io, *s.flags, Customizer(s, rec, std::move(quiz), ledger));
}

void SpawnSlowClient(asio::io_context& io, const LoadSetup& s, ThreadRecords& rec, QuizRef quiz,
                     bool body) {
  Spawn(io, *s.flags, SlowClient(s, rec, std::move(quiz), body));
}

void SpawnLagProbe(asio::io_context& io, const LoadSetup& s, ThreadRecords& rec) {
  Spawn(io, *s.flags, LagProbe(s, rec));
}

}  // namespace load
