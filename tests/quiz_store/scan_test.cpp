// Reading values in PostgreSQL's text output form into typed fields.

#include "quiz_store/scan.hpp"
#include "fake_result_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace {

using namespace std::chrono;
using quiz_store::Decode;

TEST(DecodeInt, RangesAreExactPerWidth) {
  struct Case {
    std::string text;
    int bits;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", 16, true, 0},
      {"-32768", 16, true, -32768},
      {"32767", 16, true, 32767},
      {"32768", 16, false, 0},
      {"-2147483648", 32, true, std::numeric_limits<std::int32_t>::min()},
      {"2147483648", 32, false, 0},
      {"-9223372036854775808", 64, true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 64, false, 0},
      {"", 32, false, 0},
      {"12x", 32, false, 0},
      {" 1", 32, false, 0},
      {"+1", 32, false, 0},
      {"1.5", 64, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " as int" + std::to_string(c.bits));
    core::Status s;
    std::int64_t got = 0;
    if (c.bits == 16) {
      std::int16_t v = 0;
      s = Decode(c.text, v);
      got = v;
    } else if (c.bits == 32) {
      std::int32_t v = 0;
      s = Decode(c.text, v);
      got = v;
    } else {
      s = Decode(c.text, got);
    }
    EXPECT_EQ(s.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.value);
    }
  }
}

TEST(DecodeBool, OnlyTheServersForms) {
  bool v = false;
  ASSERT_TRUE(Decode("t", v));
  EXPECT_TRUE(v);
  ASSERT_TRUE(Decode("f", v));
  EXPECT_FALSE(v);
  EXPECT_FALSE(Decode("true", v));
  EXPECT_FALSE(Decode("", v));
}

TEST(DecodeUuid, AcceptsTheServersInputForms) {
  const quiz_store::Uuid expected = {0xa0, 0xee, 0xbc, 0x99, 0x9c, 0x0b, 0x4e, 0xf8,
                                     0xbb, 0x6d, 0x6b, 0xb9, 0xbd, 0x38, 0x0a, 0x11};
  for (std::string text :
       {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
        "a0eebc999c0b4ef8bb6d6bb9bd380a11", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"}) {
    SCOPED_TRACE(text);
    quiz_store::Uuid got{};
    ASSERT_TRUE(Decode(text, got));
    EXPECT_EQ(got, expected);
  }
  for (std::string text :
       {"", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a111",
        "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a-0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}) {
    SCOPED_TRACE(text);
    quiz_store::Uuid got{};
    EXPECT_FALSE(Decode(text, got));
  }
}

TEST(DecodeTimestamp, IsoFormsWithAndWithoutOffset) {
  const auto base = sys_days(2024y / May / 1) + 12h + 30min;
  struct Case {
    std::string text;
    quiz_store::Timestamp expected;
  };
  const Case cases[] = {
      {"2024-05-01 12:30:00", base},
      {"2024-05-01 12:30:00.5", base + 500ms},
      {"2024-05-01 12:30:00.000001", base + 1us},
      {"2024-05-01 12:30:00.123456+00", base + 123456us},
      {"2024-05-01 14:30:00+02", base},
      {"2024-05-01 08:00:00-04:30", base},
      {"2024-05-01 12:30:10+00:00:10", base},
      {"1970-01-01 00:00:00", quiz_store::Timestamp{}},
      {"1900-02-28 23:59:59", sys_days(1900y / February / 28) + 23h + 59min + 59s},
      {"infinity", quiz_store::Timestamp::max()},
      {"-infinity", quiz_store::Timestamp::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    quiz_store::Timestamp got{};
    ASSERT_TRUE(Decode(c.text, got)) << Decode(c.text, got).error().Text();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DecodeTimestamp, RefusesMalformedAndUnrepresentable) {
  for (std::string text :
       {"", "2024-05-01", "2024-05-01T12:30:00", "2024-02-30 00:00:00", "2024-05-01 12:30:00.",
        "2024-05-01 12:30:00 junk", "0044-03-15 12:00:00 BC", "10000-01-01 00:00:00",
        "1500-01-01 00:00:00", "2300-01-01 00:00:00", "Wed May 01 12:30:00 2024"}) {
    SCOPED_TRACE(text);
    quiz_store::Timestamp got{};
    EXPECT_FALSE(Decode(text, got));
  }
}

TEST(DecodeIntArray, ElementsInOrderAndNullsRefused) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {"{}", true, {}},
      {"{7}", true, {7}},
      {"{3,-1,2147483647}", true, {3, -1, 2147483647}},
      {"[0:2]={1,2,3}", true, {1, 2, 3}},
      {"{1,NULL,3}", false, {}},
      {"{NULL}", false, {}},
      {"{{1,2},{3,4}}", false, {}},
      {"{1,2147483648}", false, {}},
      {"{1,,2}", false, {}},
      {"1,2", false, {}},
      {"{1,2", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::int32_t> got{99};
    auto s = Decode(c.text, got);
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Text());
    if (c.ok) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(RowScanner, NamesTheFailingColumnAndChecksTheCount) {
  auto set = std::make_shared<quiz_store_test::FakeResultSet>(
      std::vector<std::string>{"id", "limit_answers"},
      std::vector<quiz_store_test::FakeResultSet::Values>{
          {std::string("1"), std::string("4294967296")}, {std::nullopt, std::nullopt}});
  std::int64_t id = 0;
  std::optional<std::int32_t> limit;

  auto tooWide = quiz_store::RowScanner(quiz_store::Row(set, 0)).Scan(id).Scan(limit).Finish();
  ASSERT_FALSE(tooWide);
  EXPECT_NE(tooWide.error().Text().find("column 2 \"limit_answers\""), std::string::npos)
      << tooWide.error().Text();
  EXPECT_NE(tooWide.error().Text().find("out of range"), std::string::npos);

  auto nullId = quiz_store::RowScanner(quiz_store::Row(set, 1)).Scan(id).Scan(limit).Finish();
  ASSERT_FALSE(nullId);
  EXPECT_NE(nullId.error().Text().find("\"id\""), std::string::npos) << nullId.error().Text();

  std::int64_t more = 0;
  auto tooFew = quiz_store::RowScanner(quiz_store::Row(set, 1)).Scan(limit).Finish();
  EXPECT_FALSE(tooFew);
  auto tooMany =
      quiz_store::RowScanner(quiz_store::Row(set, 1)).Scan(limit).Scan(limit).Scan(more).Finish();
  EXPECT_FALSE(tooMany);
}

}  // namespace
