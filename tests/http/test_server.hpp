#pragma once
// An in-process server on a loopback port of its own (port 0, read back), with event loops of
// its own, a test controller and a test middleware, for driving it over real sockets.

#include "core/event_loops.hpp"
#include "http/server.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

namespace http_test {

/// Routes under "/t": PUT /form (describes the parsed form), PUT /raw-form (parses on
/// request), GET /status/teapot (a 418 failure), GET /fail (a plain failure), PUT /slow
/// (sleeps 1.5 s, ignoring its context), PUT /digest ("filename size digest" lines for
/// each "image" file part, read in full), PUT /formwait (takes the form, then waits for its
/// context to end), PUT /formhold (answers as /form, then holds its loop's thread until
/// ReleaseHeldLoop() or 10 s), GET /wait (returns when its context ends), GET
/// /hello, GET /big (64 MiB), GET /status?N (answers status N with a body). `started`, when given,
/// counts the requests whose handler has begun, so a test can wait until a request is in a handler.
std::shared_ptr<http::Controller> TestController(
    std::shared_ptr<std::atomic<int>> started = nullptr);

/// Lets the loop held by PUT /t/formhold run on.
void ReleaseHeldLoop();

/// FNV-1a over `bytes`, continuing from `digest`: what PUT /digest reports.
std::uint64_t ContentDigest(std::string_view bytes, std::uint64_t digest = 14695981039346656037ull);

/// Passes every request except one carrying "X-Deny", answered 401 "denied".
core::Middleware TestMiddleware();

class TestServer {
 public:
  /// Counts into `registry` when one is given.
  explicit TestServer(http::ServerOptions options = DefaultOptions(),
                      std::vector<std::string> allowedOrigins = {},
                      std::shared_ptr<metrics::Registry> registry = {},
                      http::TimeLimits limits = {});
  ~TestServer();

  static http::ServerOptions DefaultOptions();
  /// How many event loops the servers made from now on run on (1 until set).
  static void SetLoopCount(std::size_t n);
  std::uint16_t Port() const { return port_; }
  /// The descriptors it holds for listening while it serves: per loop, its listener and
  /// the one held in reserve for when descriptors run out.
  int ListeningDescriptors() const { return listeners_; }
  http::Server& Get() { return *server_; }
  /// Shuts down with `timeout`; the result of Shutdown.
  core::Status Shutdown(std::chrono::milliseconds timeout);
  /// What Listen returned when it failed, else what Wait returns; waits for it.
  core::Status StartResult();
  /// How many requests have entered a handler of the test controller so far.
  int HandlersStarted() const { return handlersStarted_->load(); }

 private:
  core::EventLoops loops_;
  std::unique_ptr<http::Server> server_;
  core::Status startResult_;
  std::uint16_t port_ = 0;
  int listeners_ = 1;
  bool shutDown_ = false;
  std::shared_ptr<std::atomic<int>> handlersStarted_ = std::make_shared<std::atomic<int>>(0);
};

/// A suite whose tests run once on one loop and once on four:
///   class ServerX : public http_test::OnLoops {};
///   TEST_P(ServerX, ...) { TestServer server; ... }
///   INSTANTIATE_TEST_SUITE_P(Loops, ServerX, http_test::kLoopCounts);
class OnLoops : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { TestServer::SetLoopCount(GetParam()); }
  void TearDown() override { TestServer::SetLoopCount(1); }
};
/// The same, with TMPDIR set to a directory of the test's own, which must be empty again
/// when the test ends (no temporary file left behind).
class OnLoopsWithTempDir : public OnLoops {
 protected:
  void SetUp() override {
    OnLoops::SetUp();
    char dir[] = "/tmp/http-tmpdir-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    tmpdir_ = dir;
    ::setenv("TMPDIR", dir, 1);
  }
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir_));
    std::filesystem::remove_all(tmpdir_);
    OnLoops::TearDown();
  }
  std::string tmpdir_;
};
inline const auto kLoopCounts = testing::Values(std::size_t{1}, std::size_t{4});

}  // namespace http_test
