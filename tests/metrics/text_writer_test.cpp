/*
 * Compares the writer's output byte for byte with the expected exposition text, for single
 * samples, a family head and histograms. The table tests use a new writer per row, so a row's text
 * never contains that of an earlier one, and print the row's `what` when it fails.
 */
#include "metrics/text_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace metrics {
namespace {

struct SampleCase {
  const char* what;
  LabelPairs labels;
  double value;
  std::string line;
};

TEST(TextWriter, SampleLines) {
  // Numbers are expected in their shortest exact form: 0.1 without trailing digits, and 1e15
  // written out without an exponent.
  const SampleCase cases[] = {
      {"no labels", {}, 3, "m 3\n"},
      {"fraction", {{"a", "b"}}, 0.25, "m{a=\"b\"} 0.25\n"},
      {"shortest exact text", {}, 0.1, "m 0.1\n"},
      {"large integer", {}, 1e15, "m 1000000000000000\n"},
      {"two labels in order",
       {{"route", "/x"}, {"code", "200"}},
       1,
       "m{route=\"/x\",code=\"200\"} 1\n"},
      {"backslash, quote and line feed escaped",
       {{"v", "a\\b\"c\nd"}},
       1,
       "m{v=\"a\\\\b\\\"c\\nd\"} 1\n"},
      {"empty value", {{"v", ""}}, 0, "m{v=\"\"} 0\n"},
      {"positive infinity", {}, std::numeric_limits<double>::infinity(), "m +Inf\n"},
      {"negative infinity", {}, -std::numeric_limits<double>::infinity(), "m -Inf\n"},
      {"not a number", {}, std::nan(""), "m NaN\n"},
  };
  for (const auto& c : cases) {
    TextWriter w;
    w.Sample("m", c.labels, c.value);
    EXPECT_EQ(w.Text(), c.line) << c.what;
  }
}

TEST(TextWriter, FamilyHeadEscapesHelpButNotQuotes) {
  TextWriter w;
  // In help text a backslash and a line feed are escaped but quotes stay as they are, while label
  // values have quotes escaped as well.
  w.Family("m_total", "a \"quoted\" back\\slash\nand a line", Type::kCounter);
  // The largest 64-bit count. As a double it would round up to 18446744073709551616, so the
  // expected text holds only if integers are written as integers.
  w.Sample("m_total", {}, std::uint64_t{18446744073709551615u});
  EXPECT_EQ(w.Text(),
            "# HELP m_total a \"quoted\" back\\\\slash\\nand a line\n"
            "# TYPE m_total counter\n"
            "m_total 18446744073709551615\n");
}

struct HistogramCase {
  const char* what;
  std::vector<double> bounds;
  // One entry more than `bounds`, and not yet cumulative: the writer does the adding up.
  std::vector<std::uint64_t> counts;  // per bucket, +Inf last
  double sum;
  std::string text;
};

TEST(TextWriter, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  const HistogramCase cases[] = {
      {"empty",
       {0.5, 1},
       {0, 0, 0},
       0,
       "h_bucket{r=\"a\",le=\"0.5\"} 0\nh_bucket{r=\"a\",le=\"1\"} 0\n"
       "h_bucket{r=\"a\",le=\"+Inf\"} 0\nh_sum{r=\"a\"} 0\nh_count{r=\"a\"} 0\n"},
      {"counts accumulate, +Inf holds them all",
       {0.005, 2.5, 10},
       {1, 2, 0, 3},
       70.5,
       "h_bucket{r=\"a\",le=\"0.005\"} 1\nh_bucket{r=\"a\",le=\"2.5\"} 3\n"
       "h_bucket{r=\"a\",le=\"10\"} 3\nh_bucket{r=\"a\",le=\"+Inf\"} 6\n"
       "h_sum{r=\"a\"} 70.5\nh_count{r=\"a\"} 6\n"},
      {"no bounds: only +Inf",
       {},
       {4},
       2,
       "h_bucket{r=\"a\",le=\"+Inf\"} 4\nh_sum{r=\"a\"} 2\nh_count{r=\"a\"} 4\n"},
  };
  for (const auto& c : cases) {
    TextWriter w;
    // Counts {1, 2, 0, 3} come out as 1, 3, 3, 6, and the last total is repeated as h_count. The
    // sum is written as given, and "le" follows the caller's own labels.
    w.Histogram("h", {{"r", "a"}}, c.bounds, c.counts, c.sum);
    EXPECT_EQ(w.Text(), c.text) << c.what;
  }
}

}  // namespace
}  // namespace metrics
