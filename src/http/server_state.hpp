#pragma once
// What the listeners, the connections and Shutdown share. Connections hold it by
// shared_ptr, so it outlives the Server object if a connection is still winding down.

#include "core/context.hpp"
#include "core/per_loop.hpp"
#include "http/cors.hpp"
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

inline constexpr std::uint64_t kBodyLimit = 73400320;
inline constexpr std::size_t kFormMemoryLimit = 16777216;

/// One open connection. It lives on one loop, whose thread alone touches it.
///
/// Its one timer watches the time limit of the current phase: Expect sets the time by
/// which the phase must end (or make progress), and the timer is only re-armed when that
/// time is earlier than the one it already waits for. A timer that fires early waits
/// again for the rest, so moving a deadline later (every read of a body) costs a store.
/// When the time has passed, the socket is closed: the pending read or write fails and
/// the connection ends.
struct Connection : std::enable_shared_from_this<Connection> {
  using Clock = std::chrono::steady_clock;
  enum Phase { kNew, kHead, kActive, kIdle };

  explicit Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), timer(socket.get_executor()), since(Clock::now()) {}

  /// The phase must end (or make progress) by `deadline`; Clock::time_point::max() for no
  /// limit. The timer is armed no later than `arm_by`, which lets a phase with a long
  /// limit prepare for a shorter one that follows it.
  void Expect(Clock::time_point deadline, Clock::time_point arm_by = Clock::time_point::max());
  /// As Expect, `limit` from now; a zero limit is none.
  void ExpectWithin(Clock::duration limit);
  /// Sets the phase and the time it began.
  void Enter(Phase p, Clock::time_point at = Clock::now()) {
    phase = p;
    since = at;
  }
  /// Ends the watch: the timer's pending wait is cancelled.
  void StopWatching();

  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  Phase phase = kNew;
  Clock::time_point since;  // when the phase began (kNew: accepted)
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // what the timer waits for
  std::uint64_t id = 0;
  std::size_t slot = 0;              // the metrics slot of the loop it is served on
  struct LoopShare* loop = nullptr;  // the loop it lives on
  std::string answer_head;           // reused by every answer, so its storage is allocated once

 private:
  void Arm(Clock::time_point at);
};

/// What one loop owns: touched by its thread alone, except `io` and `index`, which are fixed.
struct LoopShare {
  LoopShare(boost::asio::io_context& loop, std::size_t index);
  boost::asio::io_context& io;
  const std::size_t index;  // among the server's loops
  /// The parent of the contexts of this loop's requests; Shutdown cancels it.
  core::Context server_ctx;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_id = 0;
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
