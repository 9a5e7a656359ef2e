/*
 * Runs a real HTTP server inside the test process and gives it handlers whose answers show how it
 * treated a request. The constructor fills a config with the event loops, the test controller and
 * the denying middleware, then listens. A request reaches its handler through a wrapper that first
 * raises a counter the server object shares, so a test can wait until a handler has been entered.
 * Two atomics at namespace level, the loop count and the release flag, are shared by all servers
 * in the process. Teardown shuts the server down before it stops the loops.
 */
#include "test_server.hpp"

#include "form/multipart_form.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/asio_context.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>

namespace http_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Writes one line per file part, then one per "quiz" value; a three-byte file held in memory gives
// "file a.bin 3 mem [abc]". The tests compare text, so a change of format here changes the bodies
// of both handlers that call it.
std::string Describe(const form::MultipartForm& form, std::string_view field) {
  std::string out;
  for (const auto* f : form.Files(field)) {
    auto stream = f->Open();
    out += "file " + f->Filename() + " " + std::to_string(f->Size()) +
           ((stream && (*stream)->Contiguous()) ? " mem" : " disk");
    std::string content(static_cast<std::size_t>(f->Size()), '\0');
    if (stream && f->Size() > 0) {
      auto n = (*stream)->ReadAt(0, content);
      // A single read has to deliver the whole file; a short one counts as unreadable.
      if (!n || *n != content.size()) content = "<unreadable>";
    }
    if (f->Size() <= 64) out += " [" + content + "]";
    out += "\n";
  }
  for (const auto v : form.Values("quiz")) out += "value quiz " + std::string(v) + "\n";
  return out;
}

asio::awaitable<core::Status> Form(http::RequestContext& req) {
  auto form = req.Form();
  if (!form)
    co_return http::StatusFailure(req, 400,
                                  "expecting multipart form file: " + form.error().Text());
  req.SetBody(Describe(**form, "image"));
  co_return core::Ok();
}

// "filename size digest" for each file part named "image", reading all of its content.
asio::awaitable<core::Status> Digest(http::RequestContext& req) {
  auto form = req.Form();
  if (!form) co_return http::StatusFailure(req, 400, form.error().Text());
  std::string out;
  for (const auto* f : (*form)->Files("image")) {
    auto stream = f->Open();
    if (!stream) co_return stream.error();
    // Hashing nothing returns the default seed, which is the state the loop below continues from.
    std::uint64_t digest = ContentDigest({});
    std::string piece(1 << 20, '\0');
    std::int64_t at = 0;
    for (;;) {
      auto n = (*stream)->ReadAt(at, piece);
      if (!n) co_return n.error();
      if (*n == 0) break;
      // Feeding the previous digest back in makes the result independent of how the reads split
      // the content. Only the first *n bytes count, as the buffer keeps older bytes behind them.
      digest = ContentDigest(std::string_view(piece).substr(0, *n), digest);
      at += static_cast<std::int64_t>(*n);
    }
    out += f->Filename() + " " + std::to_string(at) + " " + std::to_string(digest) + "\n";
  }
  req.SetBody(std::move(out));
  co_return core::Ok();
}

asio::awaitable<core::Status> Teapot(http::RequestContext& req) {
  co_return http::StatusFailure(req, 418, "short and stout");
}

asio::awaitable<core::Status> Fail(http::RequestContext&) {
  co_return core::Error("it broke <here>");
}

asio::awaitable<core::Status> Hello(http::RequestContext& req) {
  req.SetBody("{\"hello\":1}", "application/json");
  co_return core::Ok();
}

// Answers with the status in the query ("?204"), and a body all the same.
asio::awaitable<core::Status> Status(http::RequestContext& req) {
  const auto target = req.Target();
  // For "/t/status?204" this parses "204". Without a '?', npos + 1 wraps to 0 and the whole target
  // is parsed, which gives 0.
  req.SetStatus(std::atoi(std::string(target.substr(target.find('?') + 1)).c_str()));
  req.SetBody("body");
  co_return core::Ok();
}

// More than the sockets on both sides can hold while the client reads nothing.
asio::awaitable<core::Status> Big(http::RequestContext& req) {
  req.SetBody(std::string(64 << 20, 'b'));
  co_return core::Ok();
}

// The timer runs 1.5 s, past the 1 s limits the time limit tests set. Nothing here looks at the
// request's context.
asio::awaitable<core::Status> Slow(http::RequestContext& req) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  req.SetBody("slept");
  co_return core::Ok();
}

// as_tuple hands a cancelled wait back as an error code instead of throwing, so the coroutine then
// ends normally.
asio::awaitable<core::Result<int>> Forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return 0;
}

asio::awaitable<core::Status> Wait(http::RequestContext& req) {
  auto r = co_await core::RunUnder(req.Context(), Forever());
  req.SetBody(r ? "not cancelled" : r.error().Text());
  co_return core::Ok();
}

// The form is taken before the wait and described after it, so its files must stay readable once
// the context has ended.
asio::awaitable<core::Status> FormWait(http::RequestContext& req) {
  auto form = req.Form();
  if (!form) co_return http::StatusFailure(req, 400, form.error().Text());
  co_await core::RunUnder(req.Context(), Forever());
  req.SetBody(Describe(**form, "image"));
  co_return core::Ok();
}

// Atomic because the test's thread sets it while a loop's thread polls it. There is one flag for
// the process, so two holds at once would share it.
std::atomic<bool> loopReleased{false};

// Answers like Form, then keeps its loop's thread from running anything else (as no real
// handler may) until ReleaseHeldLoop(): what the server still holds of the request once
// its answer is out stays held meanwhile, for the test to see.
asio::awaitable<core::Status> FormHold(http::RequestContext& req) {
  // Cleared first, or a release left from an earlier hold would end this one at once. A release
  // that comes before this line is lost.
  loopReleased = false;
  auto st = co_await Form(req);
  // Queued now, so it runs when the request's coroutine next gives the loop up: once the
  // answer was handed to the socket (a write is tried at once), before whatever follows.
  asio::post(co_await asio::this_coro::executor,
             [] { testlib::WaitFor([] { return loopReleased.load(); }); });
  co_return st;
}

// The counter and the handler are taken by value so that the coroutine's frame owns them across
// suspensions; the request is a reference and must outlive the call.
asio::awaitable<core::Status> Counted(std::shared_ptr<std::atomic<int>> started,
                                      http::Handler inner, http::RequestContext& req) {
  started->fetch_add(1);
  co_return co_await inner(req);
}

class Controller final : public http::Controller {
 public:
  explicit Controller(std::shared_ptr<std::atomic<int>> started) : started_(std::move(started)) {}
  std::string Name() const override { return "t"; }
  void Register(http::Router& router) override {
    router.Put("/form", Count(Form));
    router.Put("/slow", Count(Slow));
    router.Put("/formwait", Count(FormWait));
    router.Put("/formhold", Count(FormHold));
    router.Put("/digest", Count(Digest));
    router.Add("get", "/status/teapot", Count(Teapot));
    router.Add("GET", "fail", Count(Fail));
    router.Add("GET", "/wait", Count(Wait));
    router.Add("GET", "/hello", Count(Hello));
    router.Add("GET", "/big", Count(Big));
    router.Add("GET", "/status", Count(Status));
  }

 private:
  // Without a counter the handler is registered as it is. The lambda is no coroutine itself: it
  // only passes its captures on to Counted, so no suspended frame refers back to them.
  http::Handler Count(http::Handler inner) const {
    if (!started_) return inner;
    return [started = started_, inner](http::RequestContext& req) {
      return Counted(started, inner, req);
    };
  }
  std::shared_ptr<std::atomic<int>> started_;
};

}  // namespace

std::uint64_t ContentDigest(std::string_view bytes, std::uint64_t digest) {
  // Reading bytes as unsigned keeps values from 0x80 up from being sign-extended into the high
  // bits. The product wraps modulo 2^64.
  for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
  return digest;
}

void ReleaseHeldLoop() {
  loopReleased = true;
}

std::shared_ptr<http::Controller> TestController(std::shared_ptr<std::atomic<int>> started) {
  return std::make_shared<Controller>(std::move(started));
}

core::Middleware TestMiddleware() {
  return [](core::HttpRequest& req) {
    if (req.Header("x-deny")) return core::Verdict::Answer(401, "denied");
    return core::Verdict::Pass();
  };
}

http::ServerOptions TestServer::DefaultOptions() {
  return http::ServerOptions{};
}

namespace {
std::atomic<std::size_t> loopCount{1};
}  // namespace

void TestServer::SetLoopCount(std::size_t n) {
  loopCount = n;
}

// loops_ is built first, as the config takes its loops from it. A failed Listen does not stop
// construction: it records a test failure, leaves port_ at 0 and keeps the error for StartResult.
TestServer::TestServer(http::ServerOptions options, std::vector<std::string> allowedOrigins,
                       std::shared_ptr<metrics::Registry> registry, http::TimeLimits limits)
    : loops_(loopCount.load()) {
  http::ServerConfig config;
  config.Metrics = std::move(registry);
  config.AllowedOrigins = std::move(allowedOrigins);
  config.Controllers = {TestController(handlersStarted_)};
  config.Loops = loops_.Loops();
  config.Limits = limits;
  config.Auth = TestMiddleware();
  // Two descriptors per loop, so four loops give 8.
  listeners_ = 2 * static_cast<int>(loops_.Loops().Size());
  server_ = http::NewServer(std::move(config), std::move(options));
  auto port = server_->Listen("127.0.0.1:0");
  EXPECT_TRUE(port) << "the test server did not start listening: " << port.error().Text();
  if (port)
    port_ = *port;
  else
    startResult_ = port.error();
}

core::Status TestServer::Shutdown(std::chrono::milliseconds timeout) {
  // Set even if the shutdown times out, so the destructor does not repeat this first step.
  shutDown_ = true;
  return server_->Shutdown(core::Context::Background().WithTimeout(timeout));
}

core::Status TestServer::StartResult() {
  if (!startResult_) return startResult_;
  return server_->Wait();
}

TestServer::~TestServer() {
  if (!shutDown_) (void)Shutdown(5s);
  (void)server_->Wait();
  // Let requests that outlived a timed-out shutdown finish before the threads go.
  (void)server_->Shutdown(core::Context::Background().WithTimeout(5s));
  // Stopped last because requests still finishing need these threads. Members are destroyed in
  // reverse order, so server_ goes after this stop but before loops_ itself.
  loops_.Stop();
}

}  // namespace http_test
