#pragma once
// The middleware's checks with the clock made explicit, so the two clock readings can
// be told apart (JWTAuth uses the system clock).

#include "auth/jwt_auth.hpp"
#include "core/http_request.hpp"

#include <cstdint>
#include <functional>

namespace auth {

class KeyMemo;

/// Seconds since the epoch, rounded down.
using SecondsClock = std::function<int64_t()>;

int64_t SystemSeconds();

/// One request through the middleware's steps, reading `clock` once for the token's
/// verification and once more for the final expiry check. With a `memo` (the calling
/// loop's), a key variable whose bytes are the ones parsed last reuses that key.
core::Verdict CheckRequest(core::HttpRequest& request, const SecondsClock& clock,
                           KeyMemo* memo = nullptr);

}  // namespace auth
