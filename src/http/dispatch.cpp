/*
 * Route walks one method's table in order, with middleware entries sitting among the routes, so a
 * route listed ahead of them is matched without their check. A null return means the request
 * already holds its answer. Otherwise the entry goes to RunHandler, which awaits its handler and
 * turns a failure into the answer.
 */
#include "http/dispatch.hpp"

#include "support/logger.hpp"

#include <exception>
#include <source_location>
#include <vector>

namespace http {

const RouteEntry* Route(const RouteTables& tables, ServerRequest& request) {
  const auto method = MethodIndex(request.Method());
  if (!method) {
    request.Answer(400, "Invalid http method");
    return nullptr;
  }
  const std::string key = RoutingPath(request.Path());
  for (const auto& entry : tables.Table(*method)) {
    if (entry.middleware) {
      // A refusal already found from the head is reused here, so the middleware does not run a
      // second time for it.
      const auto verdict =
          request.HeadRefusal() ? *request.HeadRefusal() : tables.Middleware()(request);
      if (verdict.pass) continue;
      request.Answer(verdict.status, verdict.body);
      return nullptr;
    }
    if (entry.key == key) return &entry;
  }
  // Reached only once the middleware entries in this table have passed, so a refusal wins over 405
  // and 404.
  const auto allowed = tables.MethodsMatching(key);
  if (!allowed.empty()) {
    request.Answer(405, "Method Not Allowed");
    request.AddResponseHeader("Allow", JoinMethods(allowed));
    return nullptr;
  }
  request.Answer(404, "Cannot " + std::string(request.Method()) + " " + EscapeHtml(request.Path()));
  return nullptr;
}

boost::asio::awaitable<void> RunHandler(const RouteEntry& entry, ServerRequest& request,
                                        support::Logger* logger) {
  core::Status status = core::Ok();
  try {
    status = co_await entry.handler(request);
  } catch (const std::exception& e) {
    // A handler must report failures as values; one that throws is a bug, answered
    // like any other failure so that the connection and the process go on.
    status = core::Error(std::string("handler threw: ") + e.what());
    if (logger) {
      std::vector<support::Field> fields{{"error", status.error().Text()}};
      for (const auto& [key, value] : request.IdFields()) fields.push_back({key, value});
      logger->Log(support::Level::kError, "Request handler threw", std::move(fields),
                  std::source_location::current());
    }
  }
  // Returned errors and caught exceptions meet here; on success the handler's own answer stands.
  if (!status) {
    const auto& err = status.error();
    request.Answer(request.StatusForFailure(err), err.Text());
  }
}

}  // namespace http
