#pragma once
// While a request's handler runs nothing reads its connection, so a client that went away
// would be noticed only when the answer is written, after every lookup and store write
// the request asked for. ClientWatch notices it while the handler runs: it waits for the
// socket to turn readable and looks at what is there without taking it.

#include "core/context.hpp"

#include <memory>

namespace http {

struct Connection;

/// Watches `conn` while its request's handler runs. The end of the stream or a reset
/// cancels `ctx`, as a shutdown does, so nothing starts for the request after that. Bytes
/// of a next, pipelined request end the watch: they stay in the socket for the request
/// that follows (a client that closes after them is then noticed only when its answer is
/// written). Lives on the connection's loop, and ends before anything else uses the socket.
class ClientWatch {
 public:
  ClientWatch(Connection& conn, core::Context ctx);
  ~ClientWatch() { Stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  /// Ends the watch; its pending wait is cancelled. The socket is free for reads and
  /// writes again.
  void Stop();

 private:
  struct State;
  static void Arm(Connection& conn, std::shared_ptr<State> state);

  Connection& conn_;
  std::shared_ptr<State> state_;
};

}  // namespace http
