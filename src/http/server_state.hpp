#pragma once
// What the listeners, the connections and Shutdown share. Connections hold it by
// shared_ptr, so it outlives the Server object if a connection is still winding down.

#include "core/context.hpp"
#include "core/per_loop.hpp"
#include "http/connection.hpp"
#include "http/cors.hpp"
#include "http/limits.hpp"
#include "http/route_table.hpp"
#include "http/server.hpp"
#include "http/server_metrics.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace http {

/// What one loop owns: touched by its thread alone, except `io` and `index`, which are fixed.
struct LoopShare {
  LoopShare(boost::asio::io_context& loop, std::size_t index);
  boost::asio::io_context& io;
  const std::size_t index;  // among the server's loops
  /// The parent of the contexts of this loop's requests; Shutdown cancels it.
  core::Context serverCtx;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t nextId = 0;
};

struct ServerState {
  explicit ServerState(const core::Loops& on)
      : loops(on, [&on](std::size_t i) { return std::make_unique<LoopShare>(on.At(i), i); }) {}

  RouteTables tables;
  CorsPolicy cors;
  std::shared_ptr<support::Logger> logger;
  ServerOptions options;
  std::unique_ptr<ServerMetrics> metrics;  // null: nothing is counted
  TimeLimits limits;
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};  // every answer closes its connection
  /// Writes of temporary files run here, off the loops.
  boost::asio::thread_pool blocking{2};
  core::PerLoop<LoopShare> loops;

  /// Connections open over all loops, counted from their acceptance: the cap, and what
  /// Shutdown waits for.
  std::atomic<std::size_t> open{0};
  std::mutex mu;
  std::condition_variable changed;  // the last connection went while stopping

  ~ServerState() { blocking.join(); }
};

/// Serves `conn` on its loop (`loop`, the one its socket belongs to) until it closes.
void SpawnConnection(std::shared_ptr<ServerState> state, LoopShare& loop,
                     std::shared_ptr<Connection> conn);
/// Answers 503 and closes: the connection limit is reached.
void SpawnRefusal(boost::asio::ip::tcp::socket socket);

}  // namespace http
