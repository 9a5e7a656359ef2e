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

/// Without leading and trailing spaces and tabs.
inline std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace http
