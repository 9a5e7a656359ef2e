#pragma once
// An in-process server on a free loopback port, with its own io_context and threads,
// a test controller and a test middleware, for driving it over real sockets.

#include "http/server.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace http_test {

/// Routes under "/t": PUT /form (describes the parsed form), PUT /raw-form (parses on
/// request), GET /status/teapot (a 418 failure), GET /fail (a plain failure), PUT /slow
/// (sleeps 1.5 s, ignoring its context), PUT /digest ("filename size digest" lines for
/// each "image" file part, read in full), PUT /formwait (takes the form, then waits for its
/// context to end), GET /wait (returns when its context ends), GET
/// /hello, GET /status?N (answers status N with a body).
std::shared_ptr<http::Controller> TestController();

/// FNV-1a over `bytes`, continuing from `digest`: what PUT /digest reports.
std::uint64_t ContentDigest(std::string_view bytes, std::uint64_t digest = 14695981039346656037ull);

/// Passes every request except one carrying "X-Deny", answered 401 "denied".
middleware::Middleware TestMiddleware();

class TestServer {
 public:
  explicit TestServer(http::ServerOptions options = DefaultOptions());
  ~TestServer();

  static http::ServerOptions DefaultOptions();
  std::uint16_t Port() const { return port_; }
  http::Server& Get() { return *server_; }
  /// Shuts down with `timeout`; the result of Shutdown.
  core::Status Shutdown(std::chrono::milliseconds timeout);
  /// What Start returned; waits for it.
  core::Status StartResult();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::thread starter_;
  core::Status start_result_;
  std::uint16_t port_ = 0;
  bool shut_down_ = false;
};

}  // namespace http_test
