#pragma once
// The middleware contract: what runs ahead of every route, for every method and path,
// and decides from the request alone whether it goes on. The HTTP server runs one; the
// authentication module provides the service's.

#include "core/http_request.hpp"

#include <functional>
#include <string>
#include <utility>

namespace core {

/// What the middleware decided for one request: pass it on, or answer it with
/// `status` and the plain-text `body` (and nothing else).
struct Verdict {
  bool pass = false;
  int status = 0;
  std::string body;

  static Verdict Pass() { return {true, 0, {}}; }
  static Verdict Answer(int status, std::string body) { return {false, status, std::move(body)}; }
};

using Middleware = std::function<Verdict(HttpRequest&)>;

}  // namespace core
