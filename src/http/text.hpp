#pragma once
// ASCII text helpers for protocol tokens: header names, methods, media types. None of
// them looks at bytes above 0x7f.

#include "support/ascii.hpp"

#include <string>
#include <string_view>

namespace http {

using support::AsciiLower;
using support::AsciiUpper;

/// Compared as header names are: ASCII letters without case.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

/// Without leading and trailing spaces and tabs.
inline std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace http
