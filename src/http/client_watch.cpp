#include "http/client_watch.hpp"

#include "http/connection.hpp"
#include "http/server_request.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace http {

struct ClientWatch::State {
  core::Context ctx;
  // Once set, the wait's completion must not touch the connection: the request is over
  // and the connection may be gone.
  bool stopped = false;
};

ClientWatch::ClientWatch(Connection& conn, ServerRequest& request)
    : conn_(conn), request_(request), turn_(++conn.watchTurn) {
  // Queued behind the handler's first step: it runs only if the handler gives the loop
  // back before it is done. The watch may be gone by then (and the connection too); a
  // turn that still matches on a live connection proves it is not.
  boost::asio::post(conn.socket.get_executor(),
                    [weak = conn.weak_from_this(), turn = turn_, watch = this] {
                      const auto conn = weak.lock();
                      if (conn && conn->watchTurn == turn) watch->Begin();
                    });
}

void ClientWatch::Begin() {
  if (stopped_ || state_) return;
  state_ = std::make_shared<State>(State{request_.Context()});
  Arm(conn_, state_);
}

void ClientWatch::Arm(Connection& conn, std::shared_ptr<State> state) {
  using tcp = boost::asio::ip::tcp;
  conn.socket.async_wait(tcp::socket::wait_read, [&conn, state](boost::system::error_code ec) {
    if (state->stopped) return;
    if (!ec) {
      // A peek takes nothing: a next request's bytes stay where the request loop reads.
      char byte;
      const auto n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        Arm(conn, state);
        return;
      }
    }
    // The end of the stream, a reset, or a socket that can no longer be waited on.
    state->ctx.Cancel();
  });
}

void ClientWatch::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The queued start, if it has not run yet, finds another turn and does nothing.
  ++conn_.watchTurn;
  if (!state_) return;
  state_->stopped = true;
  boost::system::error_code ignored;
  conn_.socket.cancel(ignored);
}

}  // namespace http
