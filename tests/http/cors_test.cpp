// Which requests get cross-origin answers, and which fields: origin matching, the "*"
// and cookie rule, the fields read from a raw head, and the preflight of routed paths.

#include "http/cors.hpp"
#include "http/route_table.hpp"
#include "http/server_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using http::CorsPolicy;

// Matching is by whole string, so scheme, host and port must all agree with an entry.
const std::vector<std::string> kListed = {"http://127.0.0.1:8080", "https://quiz.example"};

// Runs AllowOrigin and AnswerFields on the same input, so that the decision and the fields built
// from it cannot drift apart.
TEST(Cors, AllowOriginByPolicy) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    std::string origin;
    bool cookie;
    // The value for Access-Control-Allow-Origin, either the origin itself or "*". Empty when the
    // request gets no cross-origin fields.
    std::optional<std::string> want;
  };
  // The near misses each change one thing about a listed origin: port, scheme, letter case, a
  // longer tail, text in front, or a final slash. A cookie matters only under "*"; a listed origin
  // is echoed with or without one.
  const std::vector<Case> cases = {
      {"off allows nothing", {}, "https://quiz.example", false, std::nullopt},
      {"listed origin is echoed", kListed, "https://quiz.example", false, "https://quiz.example"},
      {"second listed origin", kListed, "http://127.0.0.1:8080", false, "http://127.0.0.1:8080"},
      {"listed origin with a cookie is still echoed", kListed, "https://quiz.example", true,
       "https://quiz.example"},
      {"no Origin sent", kListed, "", false, std::nullopt},
      {"another port", kListed, "http://127.0.0.1:8081", false, std::nullopt},
      {"another scheme", kListed, "http://quiz.example", false, std::nullopt},
      {"letter case differs", kListed, "https://Quiz.example", false, std::nullopt},
      {"listed origin as a prefix", kListed, "https://quiz.example.evil", false, std::nullopt},
      {"listed origin as a suffix", kListed, "https://evil-https://quiz.example", false,
       std::nullopt},
      {"trailing slash", kListed, "https://quiz.example/", false, std::nullopt},
      {"opaque origin", kListed, "null", false, std::nullopt},
      {"any origin gets *", {"*"}, "https://other.example", false, "*"},
      {"any origin, opaque too", {"*"}, "null", false, "*"},
      {"* never goes out with a cookie", {"*"}, "https://other.example", true, std::nullopt},
      {"* without Origin", {"*"}, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CorsPolicy policy(c.origins);
    // Enabled depends on the configured list alone, so it holds even in rows where this particular
    // origin is refused.
    EXPECT_EQ(policy.Enabled(), !c.origins.empty());
    EXPECT_EQ(policy.AllowOrigin(c.origin, c.cookie), c.want);
    const auto fields = policy.AnswerFields(c.origin, c.cookie);
    if (c.want) {
      // The comparison includes order, and FieldsFromARawHead relies on the origin being first.
      // Vary is expected with "*" as well, because requests without an Origin or with a cookie get
      // different fields.
      EXPECT_EQ(fields, (CorsPolicy::Fields{
                            {"Access-Control-Allow-Origin", *c.want},
                            {"Vary", "Origin"},
                            {"Access-Control-Expose-Headers", "X-Request-Id, Retry-After"}}));
    } else {
      EXPECT_TRUE(fields.empty());
    }
  }
}

// A raw head is text that was read but not fully parsed, so it can stop anywhere. The policy has
// to find Origin in it by lines.
TEST(Cors, FieldsFromARawHead) {
  const CorsPolicy policy(kListed);
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"origin field", "PUT /x HTTP/1.1\r\nHost: a\r\nOrigin: https://quiz.example\r\nX-Big: aaa",
       "https://quiz.example"},
      {"any letter case and blanks", "GET / HTTP/1.1\r\norigin: \t https://quiz.example  \r\n\r\n",
       "https://quiz.example"},
      {"bare line feeds", "GET / HTTP/1.1\nOrigin: http://127.0.0.1:8080\n\n",
       "http://127.0.0.1:8080"},
      {"the first of two", "GET / HTTP/1.1\r\nOrigin: https://quiz.example\r\nOrigin: x\r\n",
       "https://quiz.example"},
      {"cut off by the end of what was read", "GET / HTTP/1.1\r\nOrigin: https://quiz.example",
       std::nullopt},
      {"cut off inside the value", "GET / HTTP/1.1\r\nOrigin: https://quiz.ex", std::nullopt},
      {"not allowed", "GET / HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", std::nullopt},
      {"in the body, not the head",
       "GET / HTTP/1.1\r\nHost: a\r\n\r\nOrigin: https://quiz.example\r\n", std::nullopt},
      {"a name that only begins with Origin",
       "GET / HTTP/1.1\r\nOrigin-X: https://quiz.example\r\n\r\n", std::nullopt},
      {"nothing read", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fields = policy.AnswerFieldsFromRawHead(c.head);
    if (c.want) {
      // An ASSERT, since the next line indexes the first field and must not run on an empty list.
      ASSERT_EQ(fields.size(), 3u);
      EXPECT_EQ(fields[0].second, *c.want);
    } else {
      EXPECT_TRUE(fields.empty());
    }
  }
  // With "*", a Cookie line anywhere in the head withholds the fields.
  const CorsPolicy any({"*"});
  EXPECT_EQ(any.AnswerFieldsFromRawHead("GET / HTTP/1.1\r\nOrigin: https://a.test\r\n\r\n").size(),
            3u);
  // The cookie comes before the origin here, so the scan cannot start looking for cookies only
  // after it has found Origin.
  EXPECT_TRUE(
      any.AnswerFieldsFromRawHead("GET / HTTP/1.1\r\nCookie: s=1\r\nOrigin: https://a.test\r\n\r\n")
          .empty());
  // A default policy allows nothing, and a client sending "*" as its origin does not turn it on.
  EXPECT_TRUE(CorsPolicy().AnswerFieldsFromRawHead("GET / HTTP/1.1\r\nOrigin: *\r\n\r\n").empty());
  // What the parser took before it gave up counts with the raw rest.
  EXPECT_EQ(policy.AnswerFieldsFromRawHead("Bad Header\r\n", "https://quiz.example").size(), 3u);
  EXPECT_EQ(
      policy.AnswerFieldsFromRawHead("Bad\r\nOrigin: https://quiz.example\r\n", "https://evil")
          .size(),
      0u);
  // The last argument says that a cookie was already parsed. It withholds the "*" fields even
  // though the raw text shows none.
  EXPECT_TRUE(any.AnswerFieldsFromRawHead("Origin: https://a.test\r\n\r\n", "", true).empty());
}

TEST(Cors, PreflightOfRoutedPaths) {
  http::RouteTables tables;
  tables.AddMiddleware([](core::HttpRequest&) { return core::Verdict::Pass(); });
  // The handlers are left empty because AnswerPreflight only looks up which methods a path has; no
  // route is run in this test.
  tables.AddRoute("PUT", "/quiz/customization", {});
  tables.AddRoute("PUT", "/quiz/putImages", {});
  // Two methods on one path, for the row that expects them joined as "GET, PATCH".
  tables.AddRoute("GET", "/quiz/both", {});
  tables.AddRoute("PATCH", "/quiz/both", {});

  using Fields = http::ServerRequest::Fields;
  // The smallest set of fields that makes an OPTIONS request a preflight. Rows below drop one or
  // change the origin to show that each is needed.
  const Fields preflight = {{"Origin", "https://quiz.example"},
                            {"Access-Control-Request-Method", "PUT"}};
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    std::string method;
    std::string target;
    Fields fields;
    std::optional<std::string> methods;  // nothing: not answered as a preflight
  };
  // "/QUIZ/putimages//?x=1" reaches /quiz/putImages once the query, the extra slashes and the
  // letter case are disregarded. "put%49mages" does not: %49 is the letter I, but the path is
  // matched without decoding it.
  const std::vector<Case> cases = {
      {"images", kListed, "OPTIONS", "/quiz/putImages", preflight, "PUT"},
      {"customization", kListed, "OPTIONS", "/quiz/customization", preflight, "PUT"},
      {"routing ignores case and trailing slashes", kListed, "OPTIONS", "/QUIZ/putimages//?x=1",
       preflight, "PUT"},
      {"every method of the path, in table order", kListed, "OPTIONS", "/quiz/both", preflight,
       "GET, PATCH"},
      {"any origin allowed", {"*"}, "OPTIONS", "/quiz/putImages", preflight, "PUT"},
      {"no route at that path", kListed, "OPTIONS", "/quiz/none", preflight, std::nullopt},
      {"an escaped letter is another path", kListed, "OPTIONS", "/quiz/put%49mages", preflight,
       std::nullopt},
      {"off", {}, "OPTIONS", "/quiz/putImages", preflight, std::nullopt},
      {"origin not allowed",
       kListed,
       "OPTIONS",
       "/quiz/putImages",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "PUT"}},
       std::nullopt},
      {"no requested method: a plain OPTIONS",
       kListed,
       "OPTIONS",
       "/quiz/putImages",
       {{"Origin", "https://quiz.example"}},
       std::nullopt},
      {"no Origin",
       kListed,
       "OPTIONS",
       "/quiz/putImages",
       {{"Access-Control-Request-Method", "PUT"}},
       std::nullopt},
      {"not OPTIONS", kListed, "PUT", "/quiz/putImages", preflight, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CorsPolicy policy(c.origins);
    http::ServerRequest request(c.method, c.target, c.fields, core::Context::Background());
    // True means the request now holds the complete 204 answer; false means it must go on through
    // normal handling.
    const bool answered = policy.AnswerPreflight(tables, request);
    EXPECT_EQ(answered, c.methods.has_value());
    if (!answered) {
      // 200 is the status of a request nobody has answered yet. A refused preflight must leave no
      // status or header behind, or they would leak into the answer given later.
      EXPECT_EQ(request.ResponseStatus(), 200);  // untouched
      EXPECT_TRUE(request.ResponseHeaders().empty());
      continue;
    }
    EXPECT_EQ(request.ResponseStatus(), 204);
    EXPECT_EQ(request.ResponseBody(), "");
    // Access-Control-Allow-Origin is not among these: AnswerFields supplies it separately, as for
    // other answers.
    EXPECT_EQ(request.ResponseHeaders(),
              (Fields{{"Access-Control-Allow-Methods", *c.methods},
                      {"Access-Control-Allow-Headers",
                       "Authorization, Content-Type, X-Request-Id, traceparent"},
                      {"Access-Control-Max-Age", "600"}}));
  }
}

// CORS_ALLOWED_HEADERS adds to the fields a preflight allows; one the service allows
// already, in any case, is not listed twice.
TEST(Cors, ExtraAllowedHeadersFollowTheServicesOwn) {
  http::RouteTables tables;
  tables.AddRoute("PUT", "/quiz/putImages", {});
  // "authorization" matches the built-in Authorization regardless of case and is dropped. The
  // other two are appended in the order given, after the four built-in names.
  const CorsPolicy policy({"https://quiz.example"}, {"X-Editor-Build", "authorization", "Baggage"});
  http::ServerRequest request("OPTIONS", "/quiz/putImages",
                              {{"Origin", "https://quiz.example"},
                               {"Access-Control-Request-Method", "PUT"},
                               {"Access-Control-Request-Headers", "x-editor-build"}},
                              core::Context::Background());
  // An ASSERT, because the headers compared next exist only if the preflight was answered. The
  // request asks for x-editor-build alone, yet the whole list is expected.
  ASSERT_TRUE(policy.AnswerPreflight(tables, request));
  EXPECT_EQ(request.ResponseHeaders(),
            (http::ServerRequest::Fields{
                {"Access-Control-Allow-Methods", "PUT"},
                {"Access-Control-Allow-Headers",
                 "Authorization, Content-Type, X-Request-Id, traceparent, X-Editor-Build, Baggage"},
                {"Access-Control-Max-Age", "600"}}));
}

}  // namespace
