// The .env reader on any text. An accepted file yields entries with valid names and no
// NUL; written back out in double quotes with everything special escaped, the entries
// must read back exactly; a refusal names the line.

#include "config/dotenv.hpp"
#include "fuzz_check.hpp"

#include <string>

namespace {

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string Quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '$':
        out += "\\$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = config::ParseDotenv(text);
  if (!entries) {
    FUZZ_CHECK(entries.error().Text().rfind("line ", 0) == 0, "a refusal without its line");
    return 0;
  }
  std::string written;
  for (const auto& [name, value] : *entries) {
    FUZZ_CHECK(ValidName(name), "an accepted entry with an invalid name");
    FUZZ_CHECK(value.find('\0') == std::string::npos, "an accepted value with a NUL byte");
    written += name + "=" + Quoted(value) + "\n";
  }
  const auto again = config::ParseDotenv(written);
  FUZZ_CHECK(again.has_value(), "the entries written back do not read");
  FUZZ_CHECK(*again == *entries, "the entries written back read differently");
  return 0;
}
