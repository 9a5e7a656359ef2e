#pragma once
// gzip framing for request bodies sent with Content-Encoding: gzip.

#include <string>
#include <string_view>

namespace testlib {

/// `data` compressed as one gzip member.
std::string Gzip(std::string_view data);

}  // namespace testlib
