#pragma once
// ASCII text helpers for protocol tokens: header names, methods, media types. None of
// them looks at bytes above 0x7f.

#include "support/ascii.hpp"

#include <string>
#include <string_view>

namespace http {

using support::AsciiLower;
using support::AsciiUpper;
using support::EqualsIgnoreCase;
using support::TrimSpaces;

}  // namespace http
