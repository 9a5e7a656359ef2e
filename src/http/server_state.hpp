#pragma once
// What the listener, the connections and Shutdown share. Connections hold it by
// shared_ptr, so it outlives the Server object if a connection is still winding down.

#include "core/context.hpp"
#include "http/cors.hpp"
#include "http/route_table.hpp"
#include "http/server.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace http {

inline constexpr std::uint64_t kBodyLimit = 73400320;
inline constexpr std::size_t kFormMemoryLimit = 16777216;

/// One open connection, as Shutdown sees it. `phase` changes only on the connection's
/// strand; Shutdown reads it to pick idle connections and re-checks it on that strand.
struct Connection {
  enum Phase { kNew, kActive, kIdle };
  Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), accepted(std::chrono::steady_clock::now()) {}
  boost::asio::ip::tcp::socket socket;
  std::atomic<int> phase{kNew};
  std::chrono::steady_clock::time_point accepted;
  std::uint64_t id = 0;
};

struct ServerState {
  RouteTables tables;
  CorsPolicy cors;
  std::shared_ptr<support::Logger> logger;
  ServerOptions options;
  /// The parent of every request's context; Shutdown cancels it.
  core::Context server_ctx = core::Context::Background().WithCancel();
  std::atomic<bool> stopping{false};
  /// Writes of temporary files run here, off the I/O threads.
  boost::asio::thread_pool blocking{2};

  std::mutex mu;
  std::condition_variable changed;  // a connection went away
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;

  ~ServerState() { blocking.join(); }
};

/// Serves `conn` until it closes; unregisters it at the end. Runs on its strand.
void SpawnConnection(std::shared_ptr<ServerState> state, std::shared_ptr<Connection> conn);
/// Answers 503 and closes: the connection limit is reached.
void SpawnRefusal(boost::asio::ip::tcp::socket socket);

}  // namespace http
