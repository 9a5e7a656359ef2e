#pragma once
// Runs one fully read request through the route tables and leaves the answer in it, in
// two steps: Route finds what answers (at once, with no coroutine frame, for the answers
// made without a handler), RunHandler runs the handler it found.

#include "http/route_table.hpp"
#include "http/server_request.hpp"

#include <boost/asio/awaitable.hpp>

namespace support {
class Logger;
}

namespace http {

/// Method check, middleware, then the first matching route: that route's entry, whose
/// handler is to run, or nothing when the answer is already in `request` (400 for an
/// unknown method, the middleware's refusal, 405 with Allow, 404).
const RouteEntry* Route(const RouteTables& tables, ServerRequest& request);

/// Runs the handler of `entry` (found by Route). Its failure becomes the answer: 500, or
/// the status of a StatusFailure.
boost::asio::awaitable<void> RunHandler(const RouteEntry& entry, ServerRequest& request,
                                        support::Logger* logger);

}  // namespace http
