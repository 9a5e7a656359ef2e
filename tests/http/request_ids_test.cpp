/*
 * Runs AssignRequestIdFields over a single field list, row after row, and checks that it leaves
 * request_id first, followed by traceparent and trace_id only when the sent trace context is
 * valid. A sound sent id is kept as it is; otherwise one is made, and the made ones must differ
 * from each other.
 */
#include "http/request_ids.hpp"

#include "support/unique_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
// The second dash-separated field of kTraceparent.
constexpr std::string_view kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";

// One connection's requests in turn, each written over the list the one before left: a
// request gets its own ids, never a field of an earlier one.
TEST(RequestIds, AListReusedFromRequestToRequestHoldsOnlyTheLatestIds) {
  struct Case {
    const char* name;
    std::optional<std::string_view> sent, traceparent;
    std::optional<std::string> wantId;  // nothing: a made one
    bool wantTrace;
  };
  const std::string longId(128, 'x');
  // Keeps everything from the first dash on, so only the version differs: 01 in place of 00.
  const std::string version01 = "01" + std::string(kTraceparent.substr(2));
  const Case cases[] = {
      {"sound id and trace context", "editor-7/a.b", kTraceparent, "editor-7/a.b", true},
      {"nothing sent", std::nullopt, std::nullopt, std::nullopt, false},
      {"a sound id of the longest length", longId, std::nullopt, longId, false},
      {"trace context alone", std::nullopt, kTraceparent, std::nullopt, true},
      {"an unsound id and an invalid trace context", "a b", version01, std::nullopt, false},
      {"a short sound id", "7", std::nullopt, "7", false},
  };
  http::RequestContext::LogFields reused;
  std::vector<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::AssignRequestIdFields(reused, c.sent, c.traceparent);
    // A row without trace context after one with it must shrink the list from three fields to one;
    // asserting here also keeps the indexing below in range.
    ASSERT_EQ(reused.size(), c.wantTrace ? 3u : 1u);
    EXPECT_EQ(reused[0].first, "request_id");
    if (c.wantId) {
      EXPECT_EQ(reused[0].second, *c.wantId);
    } else {
      EXPECT_EQ(reused[0].second.size(), support::kUniqueIdLength) << reused[0].second;
      for (const auto& earlier : made) EXPECT_NE(reused[0].second, earlier);
      made.push_back(reused[0].second);
    }
    if (c.wantTrace) {
      EXPECT_EQ(reused[1], (std::pair<std::string, std::string>("traceparent", kTraceparent)));
      EXPECT_EQ(reused[2], (std::pair<std::string, std::string>("trace_id", kTraceId)));
    }
  }
}

}  // namespace
