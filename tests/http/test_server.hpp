#pragma once
// An in-process server on a loopback port of its own (port 0, read back), with its own io_context
// and threads, a test controller and a test middleware, for driving it over real sockets.

#include "http/server.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace http_test {

/// Routes under "/t": PUT /form (describes the parsed form), PUT /raw-form (parses on
/// request), GET /status/teapot (a 418 failure), GET /fail (a plain failure), PUT /slow
/// (sleeps 1.5 s, ignoring its context), PUT /digest ("filename size digest" lines for
/// each "image" file part, read in full), PUT /formwait (takes the form, then waits for its
/// context to end), GET /wait (returns when its context ends), GET
/// /hello, GET /status?N (answers status N with a body). `started`, when given, counts the
/// requests whose handler has begun, so a test can wait until a request is in a handler.
std::shared_ptr<http::Controller> TestController(
    std::shared_ptr<std::atomic<int>> started = nullptr);

/// FNV-1a over `bytes`, continuing from `digest`: what PUT /digest reports.
std::uint64_t ContentDigest(std::string_view bytes, std::uint64_t digest = 14695981039346656037ull);

/// Passes every request except one carrying "X-Deny", answered 401 "denied".
middleware::Middleware TestMiddleware();

class TestServer {
 public:
  /// Counts into `registry` when one is given.
  explicit TestServer(http::ServerOptions options = DefaultOptions(),
                      std::vector<std::string> allowed_origins = {},
                      std::shared_ptr<metrics::Registry> registry = {});
  ~TestServer();

  static http::ServerOptions DefaultOptions();
  std::uint16_t Port() const { return port_; }
  http::Server& Get() { return *server_; }
  /// Shuts down with `timeout`; the result of Shutdown.
  core::Status Shutdown(std::chrono::milliseconds timeout);
  /// What Start returned; waits for it.
  core::Status StartResult();
  /// How many requests have entered a handler of the test controller so far.
  int HandlersStarted() const { return handlers_started_->load(); }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::thread starter_;
  core::Status start_result_;
  std::uint16_t port_ = 0;
  bool shut_down_ = false;
  std::shared_ptr<std::atomic<int>> handlers_started_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace http_test
