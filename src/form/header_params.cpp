/*
 * Parses a header value made of a leading token and its name=value parameters. The Take helpers
 * share one convention: each receives the remaining text by reference and removes what it
 * consumed, so ParseHeaderParams walks the value once from front to back. The leading value and
 * the parameter names are lower-cased, while parameter values keep their case.
 */
#include "form/header_params.hpp"

#include "support/ascii.hpp"

#include <algorithm>

namespace form {

using support::AsciiLower;
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}
bool IsTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
bool IsTokenChar(char c) {
  // Bytes from 0x80 up are not token characters, so a non-ASCII parameter value has to be quoted.
  return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
         !IsTSpecial(c);
}
void SkipSpaces(std::string_view& s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
}
std::string_view TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted string after its opening quote. A backslash escapes only the special
// characters, so Windows paths in file names keep their backslashes.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

}  // namespace

// The comparison is exact, so an upper-case `name` finds nothing. The view points into params and
// lasts only while that entry does.
std::optional<std::string_view> HeaderParams::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// The leading value, removed from `text`. It may be a media type, so "/" belongs to it.
static std::string_view TakeLeadingValue(std::string_view& text) {
  SkipSpaces(text);
  std::size_t n = 0;
  while (n < text.size() && (IsTokenChar(text[n]) || text[n] == '/')) ++n;
  const auto value = text.substr(0, n);
  text.remove_prefix(n);
  return value;
}

std::string LeadingValue(std::string_view text) {
  return AsciiLower(TakeLeadingValue(text));
}

core::Result<HeaderParams> ParseHeaderParams(std::string_view text) {
  HeaderParams out;
  const auto leading = TakeLeadingValue(text);
  if (leading.empty()) return core::Error("no media type");
  out.value = AsciiLower(leading);
  for (;;) {
    SkipSpaces(text);
    if (text.empty()) return out;
    // Text such as "form-data x" ends here, since only a semicolon may follow a value.
    if (text.front() != ';') return core::Error("expected ';' after \"" + out.value + "\"");
    text.remove_prefix(1);
    SkipSpaces(text);
    if (text.empty()) return out;  // a trailing ';' is tolerated
    const auto name = TakeToken(text);
    if (name.empty()) return core::Error("invalid parameter name");
    SkipSpaces(text);
    if (text.empty() || text.front() != '=') return core::Error("parameter without value");
    text.remove_prefix(1);
    SkipSpaces(text);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      auto quoted = TakeQuoted(text);
      if (!quoted) return core::Error("unterminated quoted parameter value");
      value = std::move(*quoted);
    } else {
      const auto token = TakeToken(text);
      // An unquoted value must have at least one character: name= fails, while name="" gives an
      // empty value.
      if (token.empty()) return core::Error("invalid parameter value");
      value = token;
    }
    std::string key = AsciiLower(name);
    // Checked on the lower-cased key, so "Name" and "name" count as the same parameter.
    if (out.Param(key)) return core::Error("duplicate parameter name \"" + key + "\"");
    out.params.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace form
