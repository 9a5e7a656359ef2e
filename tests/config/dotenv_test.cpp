/*
 * Checks config::ParseDotenv on text alone, without files or environment variables. Each case
 * gives the content and either the exact entries or nothing, which means the parse must fail as a
 * whole. Entries are compared in file order with duplicates kept, so choosing between repeated
 * names is left to the caller.
 */
#include "config/dotenv.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using config::DotenvEntries;

struct DotenvCase {
  const char* name;
  std::string content;
  std::optional<DotenvEntries> want;  // nothing: the file is invalid
};

void PrintTo(const DotenvCase& c, std::ostream* os) {
  *os << c.name;
}

class DotenvRules : public ::testing::TestWithParam<DotenvCase> {};

TEST_P(DotenvRules, Parse) {
  const auto& c = GetParam();
  auto got = config::ParseDotenv(c.content);
  // For invalid content the failure itself is enough and its text is not compared. The entry count
  // is read just when the check fails, that is, when there are entries to count.
  if (!c.want) {
    EXPECT_FALSE(got.has_value()) << "parsed " << got->size() << " entries";
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, *c.want);
}

// In Expansion, "$Hx" becomes "hostx" and "$h" stays as it is, because a bare name ends before a
// lower-case letter. An unknown name expands to nothing, while a lone "$" and the unclosed "${H"
// stay literal. References look back: A=$B before any B is empty, and after B=2 and B=3 the later
// value is used. A "#" opens a comment after a space but not inside a#b. The NUL case passes the
// length 6 because a plain literal would end at the zero byte and lose the rest.
INSTANTIATE_TEST_SUITE_P(
    Dotenv, DotenvRules,
    ::testing::Values(
        DotenvCase{"Forms", "A=1\nexport B=2\nC: 3\nD.x_9 = 4\n",
                   DotenvEntries{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D.x_9", "4"}}},
        DotenvCase{"ExportAloneIsAName", "export=1\n", DotenvEntries{{"export", "1"}}},
        DotenvCase{"CommentsBlankLinesAndCrlf",
                   "# heading\r\n\r\n   # indented\r\nA=x y  # note\r\nB=a#b\r\nC= #all\r\n",
                   DotenvEntries{{"A", "x y"}, {"B", "a#b"}, {"C", ""}}},
        DotenvCase{"UnquotedTrimmedAndKeepsBackslashes", "A=  v\\w\t \n",
                   DotenvEntries{{"A", "v\\w"}}},
        DotenvCase{"SingleQuotesLiteral", "A='$B \\n # x'\n", DotenvEntries{{"A", "$B \\n # x"}}},
        DotenvCase{"DoubleQuotesEscapesAndLines",
                   "A=\"l1\\nl2\\r\\q\\\\ \\\"q\\\"\"\nB=\"multi\nline\" # after\n",
                   DotenvEntries{{"A", "l1\nl2\rq\\ \"q\""}, {"B", "multi\nline"}}},
        DotenvCase{"DoubleQuotedAcrossCrlfLines", "A=\"x\r\ny\"\r\n", DotenvEntries{{"A", "x\ny"}}},
        DotenvCase{"Expansion",
                   "H=host\nA=$H:${H}/$Hx/$h\nB=\"${H}-$MISSING-$\"\nC='$H'\nD=\\$H \"\\${H}\"\n"
                   "E=\"\\$H\"\nF=${H\n",
                   DotenvEntries{{"H", "host"},
                                 {"A", "host:host/hostx/$h"},
                                 {"B", "host--$"},
                                 {"C", "$H"},
                                 {"D", "$H \"${H}\""},
                                 {"E", "$H"},
                                 {"F", "${H"}}},
        DotenvCase{"ExpansionSeesOnlyEarlierEntries", "A=$B\nB=2\nB=3\nC=$B\n",
                   DotenvEntries{{"A", ""}, {"B", "2"}, {"B", "3"}, {"C", "3"}}},
        DotenvCase{"ExpandedTextIsNotReadAgain", "A=\\$B\nC=$A\n",
                   DotenvEntries{{"A", "$B"}, {"C", "$B"}}},
        DotenvCase{"EmptyFile", "", DotenvEntries{}},
        DotenvCase{"NameWithDash", "GOOD=1\nBAD-NAME=2\n", std::nullopt},
        DotenvCase{"NameWithSpace", "MY KEY=1\n", std::nullopt},
        DotenvCase{"NoSeparator", "JUSTANAME\n", std::nullopt},
        DotenvCase{"NoName", "=value\n", std::nullopt},
        DotenvCase{"UnclosedDoubleQuote", "A=\"open\nB=2\n", std::nullopt},
        DotenvCase{"UnclosedSingleQuote", "A='open\n", std::nullopt},
        DotenvCase{"EscapedClosingQuoteIsNotClosing", "A=\"x\\\"\n", std::nullopt},
        DotenvCase{"NulByteInValue", std::string("A=x\0y\n", 6), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
