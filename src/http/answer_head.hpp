#pragma once
// The head of an answer on the wire, built in one buffer so that head and body go out
// in one gather write. The bytes are those the server has always sent: the status line
// with the standard reason, then Connection (when closing), Content-Type, the handler's
// and cross-origin fields, and Content-Length, in that order. A later field replaces an
// earlier one of the same name (any case); values lose surrounding spaces and tabs.

#include "http/server_request.hpp"

#include <string>

namespace http {

/// Replaces `out` with the head (through the empty line) of the answer `request`
/// carries; `keepAlive` false adds "Connection: close". The connection's own fields follow
/// the handler's as if added after them: X-Request-Id with `requestId` (when not empty),
/// then `after` (the cross-origin fields), so that they need not be copied into the
/// request. Returns the body to send after it: empty for HEAD and for the statuses that
/// carry none.
std::string_view BuildAnswerHead(std::string& out, const ServerRequest& request, bool keepAlive,
                                 std::string_view requestId = {},
                                 const ServerRequest::Fields& after = {});

}  // namespace http
