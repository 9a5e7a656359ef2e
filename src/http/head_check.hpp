#pragma once
// The middleware's verdict on a request's head, asked before its body is read, so that
// the body of a request the middleware will refuse is not kept.

#include "core/middleware.hpp"
#include "http/server_request.hpp"

#include <optional>

namespace http {

/// What `middleware` answers `request` from its head alone, when it refuses it; nothing
/// when it passes it (or there is no middleware). The middleware runs on a view of the
/// request that keeps none of the local values it stores, only its note (MiddlewareNote):
/// a request it passes meets it again after the body, as every request does, so a token
/// is checked against the clock and the environment then too. A refusal stays one (the
/// middleware reads only the head and the environment, and a token that has expired
/// stays expired), so it is the answer the request gets.
std::optional<core::Verdict> RefusalOfHead(const core::Middleware& middleware,
                                           ServerRequest& request);

}  // namespace http
