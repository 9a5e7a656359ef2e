#pragma once
// The bearer-token check that guards every route of a service.

#include "core/http_request.hpp"
#include "core/loops.hpp"
#include "core/middleware.hpp"

#include <string>
#include <utility>

namespace auth {

/// The middleware: verifies the "Authorization: Bearer <JWT>" of every request (except the
/// exempt path "/quiz/logo") against the RSA public key in PUBLIC_ACCESS_SECRET_KEY (or,
/// when that fails, PUBLIC_ACCESS_NEXT_KEY), read anew per request, and stores the token's "id"
/// claim as the request-local value "id". A check running on one of `loops` keeps the key
/// of PUBLIC_ACCESS_SECRET_KEY it parsed in that loop's memo, for as long as the variable
/// holds the same bytes: any change of the variable decides the very next check on every
/// loop. A check on none of them (a test's or a blocking pool's thread, or with no loops
/// given) parses the key afresh every time. A request the server shows it twice (its head
/// alone, then whole) has its token verified at the first look; the second reads the
/// variable again and reuses that verification only when the variable and the token are
/// byte for byte the ones it was made with, taking "exp" and "nbf" again at its own time.
core::Middleware JWTAuth(const core::Loops& loops = {});

/// The variable that holds the token key.
inline constexpr const char* kPublicKeyVariable = "PUBLIC_ACCESS_SECRET_KEY";
/// The variable that holds the key a rotation moves to, read like the key itself: a
/// token the current key refuses passes when this one verifies it. Unset or empty: none.
inline constexpr const char* kNextPublicKeyVariable = "PUBLIC_ACCESS_NEXT_KEY";

enum class PublicKeyState { kAbsent, kUnparsable, kUsable };
/// What PUBLIC_ACCESS_SECRET_KEY holds now: nothing (unset or empty), text the check
/// cannot use as an RSA public key, or a key tokens are verified against.
PublicKeyState CheckPublicKey();

/// The account id the middleware stored: (text, true) when the local value "id" is text,
/// else ("", false).
std::pair<std::string, bool> GetAccountId(const core::HttpRequest& request);

}  // namespace auth
