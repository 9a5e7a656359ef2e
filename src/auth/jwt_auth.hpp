#pragma once
// The bearer-token check that guards every route of a service.

#include "core/http_request.hpp"

#include <functional>
#include <string>
#include <utility>

namespace auth {

/// What the middleware decided for one request: pass it on, or answer it with
/// `status` and the plain-text `body` (and nothing else).
struct Verdict {
  bool pass = false;
  int status = 0;
  std::string body;

  static Verdict Pass() { return {true, 0, {}}; }
  static Verdict Answer(int status, std::string body) { return {false, status, std::move(body)}; }
};

using Middleware = std::function<Verdict(core::HttpRequest&)>;

/// The middleware: verifies the "Authorization: Bearer <JWT>" of every request (except the
/// exempt path "/quiz/logo") against the RSA public key in PUBLIC_ACCESS_SECRET_KEY, read
/// anew per request, and stores the token's "id" claim as the request-local value "id".
Middleware JWTAuth();

/// The account id the middleware stored: (text, true) when the local value "id" is text,
/// else ("", false).
std::pair<std::string, bool> GetAccountId(const core::HttpRequest& request);

}  // namespace auth
