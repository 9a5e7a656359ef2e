#pragma once
// HTTP/1.1 to the store over Beast: plain TCP or TLS (1.2 at least, the system's root
// certificates, host name check and SNI), directly or through a proxy (absolute-form
// requests for http, a CONNECT tunnel for https). Redirects are answers like any other:
// not followed.
//
// Connections belong to event loops (core::Loops). A request dials on its own coroutine's
// loop, and a kept-alive connection goes back to the idle list of that loop, which only
// the loop's thread touches: no lock on the request path. A caller on none of the loops
// hops onto one of them for the request. An idle connection is watched: once the store closes it
// (or sends anything unasked), it is closed and dropped at once rather than left in CLOSE_WAIT
// until the list is next used. The watches are pending operations, so a loop with idle
// connections never runs out of work: loops are stopped, not drained.

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/loops.hpp"
#include "storage/endpoint.hpp"
#include "storage/outgoing_body.hpp"
#include "storage/proxy.hpp"
#include "storage/s3_response.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

/// One request as it goes on the wire, once: signed (or not) and ready to send.
struct WireRequest {
  std::string method;
  /// Origin form ("/bucket/key?x=y"); made absolute here when a proxy is used.
  std::string target;
  /// Sent as given; Content-Length is added from the body.
  std::vector<HttpHeader> headers;
  OutgoingBody* body = nullptr;  // owned by the caller; null for no body
  /// A longer answer body fails the request (error documents and XML are small).
  std::size_t maxResponseBody = 1 << 20;
};

struct TransportOptions {
  Endpoint endpoint;
  ProxySettings proxy;
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  /// From the end of the request to the answer's headers; also the longest a single
  /// write or read of a body may take: the ceiling of one answer.
  std::chrono::steady_clock::duration responseTimeout = std::chrono::seconds(60);
  /// The longest an exchange may go without sending or receiving a byte (connecting, the
  /// TLS handshake and the wait for the answer included) before it fails; zero: no such
  /// limit, only the ones above.
  std::chrono::steady_clock::duration stallTimeout = std::chrono::seconds(15);
  /// Idle connections kept for reuse on each loop; beyond that the oldest goes first.
  std::size_t maxIdlePerHost = 64;
};

class Transport {
 public:
  virtual ~Transport() = default;
  /// Sends one request and reads its answer under `ctx`: cancelling it aborts the
  /// exchange (the connection is dropped) and fails with the context's failure.
  /// Transport failures come back as failures; any HTTP status is an answer. A request
  /// whose body could not go out whole (unreadable content, a failed write, a
  /// cancellation) ends with its connection reset, never closed in order, so that no
  /// store takes the bytes that arrived for a complete object.
  virtual boost::asio::awaitable<core::Result<S3Response>> RoundTrip(core::Context ctx,
                                                                     WireRequest req) = 0;
  /// Idle connections currently pooled, over all loops (for tests; any thread).
  virtual std::size_t IdleConnections() const = 0;
};

/// Fails when `loops` names no loop, or when the TLS settings cannot be made (no system
/// roots, say). The loops must outlive the transport; it hands each loop's idle
/// connections back to that loop to be closed when it goes.
core::Result<std::shared_ptr<Transport>> NewTransport(const core::Loops& loops,
                                                      TransportOptions options);

}  // namespace storage
