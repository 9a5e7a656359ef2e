#pragma once
// RequestContext: one HTTP request as a handler sees it, and the answer it builds.
// Handlers are plain functions of a request; no socket reaches them.

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http_request.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace form {
class MultipartForm;
}

namespace http {

class RequestContext : public core::HttpRequest {
 public:
  using LogFields = std::vector<std::pair<std::string, std::string>>;

  /// The method as sent (always one of the nine the router knows by the time a handler runs).
  virtual std::string_view Method() const = 0;
  /// The request target as sent, query string included.
  virtual std::string_view Target() const = 0;

  /// Cancelled for every request at once when the server's shutdown begins; no deadline.
  virtual const core::Context& Context() const = 0;

  /// Stands for "on none of the server's loops" (a request made outside a server).
  static constexpr std::size_t kNoLoop = static_cast<std::size_t>(-1);
  /// The index of the event loop (of the server's core::Loops) the request is served on:
  /// its handler and everything it starts run there, and count their metrics there.
  virtual std::size_t Loop() const = 0;

  /// What names the request in every record written for it: "request_id", then
  /// "traceparent" and "trace_id" when the client sent a valid trace context. Empty for
  /// a request made outside a server.
  virtual const LogFields& IdFields() const {
    static const LogFields kNone;
    return kNone;
  }
  /// When the request's head began to arrive; the epoch for one made outside a server.
  virtual std::chrono::steady_clock::time_point Started() const { return {}; }

  /// The body's multipart form, parsed while the body was read: a chunked or
  /// gzip-encoded body is decoded into the form as it arrives, as a declared-length one.
  /// A request without a body is parsed on the first call, as an empty body. The
  /// failure's text is the parser's reason.
  virtual core::Result<const form::MultipartForm*> Form() = 0;

  /// The answer. The status starts at 200 and the body empty.
  virtual void SetStatus(int status) = 0;
  /// Sets the body; an empty content type means "text/plain; charset=utf-8" for a non-empty
  /// body (an empty body carries no Content-Type).
  virtual void SetBody(std::string body, std::string_view contentType = {}) = 0;
  /// Adds a header field to the answer.
  virtual void AddResponseHeader(std::string name, std::string value) = 0;
  /// Sets the status and, while the body is still empty, the status text as body.
  virtual void SendStatus(int status) = 0;
  /// Records the status that a returned failure with exactly `text` is answered with (see
  /// StatusFailure).
  virtual void SetFailureStatus(int status, std::string_view text) = 0;
};

/// A route handler or middleware: a failure it returns is answered by the server with
/// 500 (or the status of a StatusFailure) and the failure's text.
using Handler = std::function<boost::asio::awaitable<core::Status>(RequestContext&)>;

/// The framework's status failure: a handler that returns it has it answered with
/// `status` instead of 500, and `text` as body. The status stays with the request, which
/// is what answers: it holds while the failure comes back with its text unchanged.
inline core::Error StatusFailure(RequestContext& c, int status, std::string text) {
  c.SetFailureStatus(status, text);
  return core::Error(std::move(text));
}

/// Answers with `status` and `body` as plain text: what a check that refuses a request
/// or a probe that reports its state sends.
inline void AnswerText(RequestContext& c, int status, std::string body) {
  c.SetStatus(status);
  c.SetBody(std::move(body));
}

}  // namespace http
