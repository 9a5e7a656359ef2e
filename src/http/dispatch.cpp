#include "http/dispatch.hpp"

#include "support/logger.hpp"

#include <exception>

namespace http {

boost::asio::awaitable<void> Dispatch(const RouteTables& tables, ServerRequest& request,
                                      support::Logger* logger) {
  const auto method = MethodIndex(request.Method());
  if (!method) {
    request.Answer(400, "Invalid http method");
    co_return;
  }
  const std::string key = RoutingPath(request.Path());
  for (const auto& entry : tables.Table(*method)) {
    if (entry.middleware) {
      const auto verdict =
          request.HeadRefusal() ? *request.HeadRefusal() : tables.Middleware()(request);
      if (verdict.pass) continue;
      request.Answer(verdict.status, verdict.body);
      co_return;
    }
    if (entry.key != key) continue;
    core::Status status = core::Ok();
    try {
      status = co_await entry.handler(request);
    } catch (const std::exception& e) {
      // A handler must report failures as values; one that throws is a bug, answered
      // like any other failure so that the connection and the process go on.
      status = core::Error(std::string("handler threw: ") + e.what());
      if (logger) logger->Error("Request handler threw", status.error());
    }
    if (!status) {
      const auto& err = status.error();
      request.Answer(request.StatusForFailure(err), err.Text());
    }
    co_return;
  }
  const auto allowed = tables.MethodsMatching(key);
  if (!allowed.empty()) {
    request.Answer(405, "Method Not Allowed");
    request.AddResponseHeader("Allow", JoinMethods(allowed));
    co_return;
  }
  request.Answer(404, "Cannot " + std::string(request.Method()) + " " + EscapeHtml(request.Path()));
}

}  // namespace http
