#pragma once
// The names a request goes by in the log: its request id (the client's X-Request-Id when
// it is a sound one, else one made here) and the W3C trace context the client sent.

#include "http/request_context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace http {

/// The longest X-Request-Id kept; a longer one is replaced by a made one.
inline constexpr std::size_t kMaxRequestId = 128;

/// 1 to kMaxRequestId visible ASCII characters (no space, no control character).
bool IsSoundRequestId(std::string_view id);

/// The trace id (32 lower-case hex digits) of a valid version-00 traceparent
/// ("00-<trace id>-<parent id>-<flags>", neither id all zeros); nothing otherwise.
std::optional<std::string_view> TraceIdOf(std::string_view traceparent);

/// The request's identifying fields, written over `out`: "request_id" (`sent` when sound,
/// else a new unique id), then "traceparent" and "trace_id" when `traceparent` is valid.
/// The fields' storage is reused: a connection that keeps one list for its requests
/// allocates for their ids only once.
void AssignRequestIdFields(RequestContext::LogFields& out, std::optional<std::string_view> sent,
                           std::optional<std::string_view> traceparent);

}  // namespace http
