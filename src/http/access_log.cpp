/*
 * Turns the record of an answered request into an ordered list of named fields and hands it to the
 * logger as one info entry.
 */
#include "http/access_log.hpp"

#include "support/logger.hpp"

#include <array>
#include <cstdio>
#include <source_location>

namespace http {

std::string Milliseconds(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  std::array<char, 32> text{};
  // The remainder is padded to three digits: 12005 microseconds give "12.005", where plain digits
  // would read "12.5". Anything below a microsecond was cut off by the cast.
  const int n = std::snprintf(text.data(), text.size(), "%lld.%03lld",
                              static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
  return std::string(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::vector<support::Field> AccessFields(const AccessRecord& r) {
  std::vector<support::Field> fields;
  // The 8 covers the seven fixed fields, so the list does not grow while it is filled.
  fields.reserve(8 + r.ids.size() + r.added.size());
  fields.push_back({"method", r.method});
  fields.push_back({"route", r.route});
  fields.push_back({"status", std::to_string(r.status)});
  fields.push_back({"request_bytes", std::to_string(r.requestBytes)});
  fields.push_back({"answer_bytes", std::to_string(r.answerBytes)});
  fields.push_back({"duration_ms", Milliseconds(r.duration)});
  for (const auto& [key, value] : r.ids) fields.push_back({key, value});
  fields.push_back({"remote", r.remote});
  for (const auto& [key, value] : r.added) fields.push_back({key, value});
  return fields;
}

void LogAccess(support::Logger& logger, const AccessRecord& r) {
  // The source location is this call, whichever code asked for the entry.
  logger.Log(support::Level::kInfo, "Request served", AccessFields(r),
             std::source_location::current());
}

}  // namespace http
