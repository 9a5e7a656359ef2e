#pragma once
// Inflating gzip request bodies, with a bound on the decoded size so a small body cannot
// expand into an unbounded allocation.

#include "core/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

/// The decoded bytes of `in` (one or more gzip members); fails on corrupt input and when
/// the output would exceed `max_size` bytes.
core::Result<std::string> Gunzip(std::string_view in, std::size_t max_size);

}  // namespace http
