/*
 * Fills the identifying fields a request carries into its log records. AssignRequestIdFields
 * checks the client's values with IsSoundRequestId and TraceIdOf; an unsound request id is
 * replaced, while an invalid trace context is just left out.
 */
#include "http/request_ids.hpp"

#include "support/unique_id.hpp"

#include <algorithm>

namespace http {
namespace {

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

bool AllZeros(std::string_view s) {
  return s.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

bool IsSoundRequestId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestId) return false;
  // Bytes above 0x7F fail whether char is signed (negative, so below the space) or unsigned (above
  // 0x7F).
  return std::all_of(id.begin(), id.end(), [](char ch) { return ch > ' ' && ch < '\x7f'; });
}

std::optional<std::string_view> TraceIdOf(std::string_view traceparent) {
  // 2 + 1 + 32 + 1 + 16 + 1 + 2 characters, dashes at fixed places.
  constexpr std::size_t kLength = 55;
  const std::string_view tp = traceparent;
  // The size is tested first, which makes the fixed indexes and the substr calls below valid.
  if (tp.size() != kLength || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return std::nullopt;
  const auto version = tp.substr(0, 2);
  const auto traceId = tp.substr(3, 32);
  const auto parentId = tp.substr(36, 16);
  const auto flags = tp.substr(53, 2);
  if (version != "00" || !IsLowerHex(traceId) || !IsLowerHex(parentId) || !IsLowerHex(flags))
    return std::nullopt;
  if (AllZeros(traceId) || AllZeros(parentId)) return std::nullopt;
  // A view into the caller's string, valid only as long as that is.
  return traceId;
}

void AssignRequestIdFields(RequestContext::LogFields& out, std::optional<std::string_view> sent,
                           std::optional<std::string_view> traceparent) {
  const auto traceId = traceparent ? TraceIdOf(*traceparent) : std::nullopt;
  // Shrinking to one drops trace fields left by an earlier request; the strings that stay are
  // overwritten in place.
  out.resize(traceId ? 3 : 1);
  out[0].first.assign("request_id");
  if (sent && IsSoundRequestId(*sent))
    out[0].second.assign(*sent);
  else
    support::AssignNewUniqueId(out[0].second);
  if (traceId) {
    out[1].first.assign("traceparent");
    out[1].second.assign(*traceparent);
    out[2].first.assign("trace_id");
    out[2].second.assign(*traceId);
  }
}

}  // namespace http
