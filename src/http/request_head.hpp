#pragma once
// Checks on a request head that decide whether its body can be framed safely at all:
// the Host field and the transfer coding. A request failing them is answered 400 and
// its connection closed, since where its body ends (and the next request begins) is
// unknown.

#include "core/error.hpp"

#include <string>
#include <utility>
#include <vector>

namespace http {

/// `version` as the parser gives it (11 for HTTP/1.1); `fields` in request order.
core::Status CheckRequestHead(unsigned version,
                              const std::vector<std::pair<std::string, std::string>>& fields);

/// A Host field value: uri-host with an optional port, or empty.
bool ValidHost(std::string_view host);

}  // namespace http
