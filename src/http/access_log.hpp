#pragma once
// The access log: one info record "Request served" per answered request, in the
// logger's own format, written when the server is configured with it.

#include "http/request_context.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {
class Logger;
struct Field;
}  // namespace support

namespace http {

/// What the connection knows of one answered request.
struct AccessRecord {
  std::string method;  // empty when the head could not be read
  std::string route;   // the target's path as sent; empty when the head could not be read
  int status = 0;
  std::uint64_t requestBytes = 0;                 // body bytes read
  std::uint64_t answerBytes = 0;                  // head and body written
  std::chrono::steady_clock::time_point started;  // the first byte of its head was in
  std::chrono::steady_clock::duration duration{};
  RequestContext::LogFields ids;    // AssignRequestIdFields
  std::string remote;               // "address:port" of the client
  RequestContext::LogFields added;  // AddLogField: the account, the quiz
};

/// The record's fields, in a fixed order: method, route, status, request_bytes,
/// answer_bytes, duration_ms, the ids, remote, then the added ones.
std::vector<support::Field> AccessFields(const AccessRecord& r);

/// Writes the record to `logger`.
void LogAccess(support::Logger& logger, const AccessRecord& r);

/// A duration as milliseconds with microsecond precision: "12.345".
std::string Milliseconds(std::chrono::steady_clock::duration d);

}  // namespace http
