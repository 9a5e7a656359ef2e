#pragma once
// Reading a request body after its head: straight into the form reader when it is a
// form of declared length, else through the chunked and gzip decoders into one. A body
// that cannot be a form is read and dropped, keeping only why, for the handler that asks.
// Every way, the body's memory comes from the form memory budget and past it goes to the
// request's temporary file; the file writes run on the blocking pool.

#include "http/server_request.hpp"
#include "http/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

struct BodyFraming {
  bool chunked = false;
  std::uint64_t length = 0;  ///< when not chunked
  std::string_view contentType;
  std::string_view contentEncoding;
  /// The form is parsed but its parts' contents are dropped as they arrive: no form
  /// memory, no temporary file.
  bool dropContents = false;
};

struct BodyOutcome {
  enum Kind {
    kRead,          ///< the request holds its form or why there is none
    kRefused,       ///< answer `status` with `reason` and close
    kStoreFailed,   ///< a temporary-file write failed: `status` (500, or 503 when out of
                    ///< descriptors), `reason`
    kDisconnected,  ///< the client went away
  };
  Kind kind = kRead;
  int status = 0;
  std::string reason;
  std::uint64_t bytes = 0;  ///< of a body read in full, as sent (after chunked framing)
};

/// Reads the body framed by `framing`, starting with what `buffer` holds (the head
/// read's leftovers); leaves bytes past the body in `buffer`.
/// Each wait for the client's bytes is bounded by the body time limit.
boost::asio::awaitable<BodyOutcome> ReadRequestBody(ServerState& state, Connection& conn,
                                                    boost::beast::flat_buffer& buffer,
                                                    const BodyFraming& framing,
                                                    ServerRequest& request);

}  // namespace http
