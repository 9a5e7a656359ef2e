#pragma once
// Runs one fully read request through the route tables and leaves the answer in it.

#include "http/route_table.hpp"
#include "http/server_request.hpp"

#include <boost/asio/awaitable.hpp>

namespace support {
class Logger;
}

namespace http {

/// Method check, middleware, the first matching route, else 405 (with Allow) or 404.
/// A handler's failure becomes the answer: 500, or the status of a StatusFailure.
boost::asio::awaitable<void> Dispatch(const RouteTables& tables, ServerRequest& request,
                                      support::Logger* logger);

}  // namespace http
