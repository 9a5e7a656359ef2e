#pragma once
// While a request's handler runs nothing reads its connection, so a client that went away
// would be noticed only when the answer is written, after every lookup and store write
// the request asked for. ClientWatch notices it while the handler runs: it waits for the
// socket to turn readable and looks at what is there without taking it.
//
// The wait begins only once the handler has given its loop back (it waits on something):
// an answer made at once (a refusal, 404, 405, a fixed answer) has nothing to cancel, and
// arming the wait would cost it a system call of its own (the reactor's re-registration
// of the socket) and an allocation.

#include "core/context.hpp"

#include <cstdint>
#include <memory>

namespace http {

struct Connection;
class ServerRequest;

/// Watches `conn` while `request`'s handler runs. The end of the stream or a reset
/// cancels the request's context, as a shutdown does, so nothing starts for the request
/// after that. Bytes of a next, pipelined request end the watch: they stay in the socket
/// for the request that follows (a client that closes after them is then noticed only
/// when its answer is written). Lives on the connection's loop, and ends before anything
/// else uses the socket. `conn` must be owned by a shared_ptr.
class ClientWatch {
 public:
  ClientWatch(Connection& conn, ServerRequest& request);
  ~ClientWatch() { Stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  /// Ends the watch; its pending wait, if one began, is cancelled. The socket is free for
  /// reads and writes again.
  void Stop();

 private:
  struct State;
  // Begins the wait: called on the loop once it runs queued work again while the watch
  // is still on.
  void Begin();
  static void Arm(Connection& conn, std::shared_ptr<State> state);

  Connection& conn_;
  ServerRequest& request_;
  std::uint64_t turn_;
  bool stopped_ = false;
  std::shared_ptr<State> state_;  // once the wait began
};

}  // namespace http
