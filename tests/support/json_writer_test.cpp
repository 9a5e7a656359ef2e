/*
 * Compares the writer's strings, objects and arrays byte for byte with expected JSON text, and
 * feeds the string results to a JSON parser as a second, independent check.
 */
#include "support/json_writer.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace {

struct StringCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(JsonWriter, EscapesStrings) {
  const StringCase cases[] = {
      {"plain", "photo.png", R"("photo.png")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short control escapes", "a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"html characters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multibyte kept", "ß€😀", "\"ß€😀\""},
      {"slash and DEL kept", "a/b\x7f", "\"a/b\x7f\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    support::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_NO_THROW(boost::json::parse(out)) << c.name;
  }
}

TEST(JsonWriter, ObjectIsCompactWithKeysInByteOrder) {
  // std::map compares the keys' chars as unsigned bytes: B (0x42) comes before a (0x61), a before
  // the longer a.png, and é, whose first byte is 0xc3, comes last.
  const std::map<std::string, std::string> members = {
      {"b.png", "2"}, {"a.png", "1"}, {"\xc3\xa9.png", "4"}, {"B.png", "0"}, {"a", "3"}};
  EXPECT_EQ(support::JsonObject(members),
            R"({"B.png":"0","a":"3","a.png":"1","b.png":"2","é.png":"4"})");
  EXPECT_EQ(support::JsonObject({}), "{}");
}

TEST(JsonWriter, ArrayKeepsOrder) {
  // The failure suffixes' ">" is escaped like any other.
  EXPECT_EQ(support::JsonArray({"z => imgs read", "a<b"}), R"(["z =\u003e imgs read","a\u003cb"])");
  EXPECT_EQ(support::JsonArray({}), "[]");
}

}  // namespace
