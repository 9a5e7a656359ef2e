// The JSON writer on any bytes: the output always parses (Boost.JSON, which also checks
// the UTF-8), keeps <, >, & and the line separators out of the text, and gives back the
// input exactly when the input was valid UTF-8 (else with U+FFFD in place of bad bytes).

#include "fuzz_check.hpp"
#include "support/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80                 ? 1
                      : b >= 0xC2 && b <= 0xDF ? 2
                      : b >= 0xE0 && b <= 0xEF ? 3
                      : b >= 0xF0 && b <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || s.size() - i < len) return false;
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void CheckSafeForHtml(const std::string& json) {
  FUZZ_CHECK(json.find_first_of("<>&") == std::string::npos, "<, > or & written as is");
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string::npos &&
                 json.find("\xE2\x80\xA9") == std::string::npos,
             "a line or paragraph separator written as is");
}

boost::json::value Parse(const std::string& json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  FUZZ_CHECK(!ec, "the output is not JSON");
  CheckSafeForHtml(json);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = ValidUtf8(text);

  std::string one;
  support::AppendJsonString(one, text);
  const auto v = Parse(one);
  FUZZ_CHECK(v.is_string(), "a string was not written as one");
  if (valid)
    FUZZ_CHECK(v.get_string() == text, "valid UTF-8 did not round-trip");
  else
    FUZZ_CHECK(v.get_string().find("\xEF\xBF\xBD") != boost::json::string::npos,
               "invalid UTF-8 came out without a replacement character");

  // Pieces of the input as the members of an object and the items of an array.
  std::vector<std::string> items;
  std::map<std::string, std::string> members;
  for (std::size_t at = 0; at < text.size(); at += 7) items.emplace_back(text.substr(at, 7));
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) members[items[i]] = items[i + 1];
  const auto array = Parse(support::JsonArray(items));
  FUZZ_CHECK(array.is_array() && array.get_array().size() == items.size(), "an item was lost");
  const auto object = Parse(support::JsonObject(members));
  FUZZ_CHECK(object.is_object(), "an object was not written as one");
  if (ValidUtf8(text)) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A cut through a multi-byte sequence leaves pieces that are not valid on their own.
      if (ValidUtf8(items[i]))
        FUZZ_CHECK(array.get_array()[i].get_string() == items[i], "an item changed");
    }
  }
  std::size_t distinct = 0;
  for (const auto& [name, value] : members)
    distinct += ValidUtf8(name) && name.find("\xEF\xBF\xBD") == std::string::npos;
  FUZZ_CHECK(object.get_object().size() >= distinct, "a member was lost");
  return 0;
}
