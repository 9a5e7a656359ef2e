/*
 * Checks the path, method and escaping helpers against literal values, then fills RouteTables
 * through GroupRouter, which joins its prefix to a path and files the route under its method, and
 * reads the result back through RouteList, MethodsMatching and EntryCount. The last test checks
 * which status a ServerRequest gives for a failure. No socket is opened.
 */
#include "http/route_table.hpp"
#include "http/server_request.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RouteTable, JoiningPrefixAndPath) {
  struct Case {
    std::string prefix, path, full;
  };
  const std::vector<Case> cases = {
      {"quiz", "/putImages", "/quiz/putImages"},
      {"quiz/", "putImages", "/quiz/putImages"},
      {"/quiz//", "/customization", "/quiz/customization"},
      {"quiz", "", "/quiz"},
      {"quiz/", "", "/quiz/"},
      {"", "", "/"},
      {"", "x", "/x"},
      {"/", "/", "/"},
      {"a", "b/", "/a/b/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::JoinRoutePath(c.prefix, c.path), c.full) << c.prefix << " + " << c.path;
}

TEST(RouteTable, RoutingPathIgnoresCaseAndTrailingSlashesButNotEscapes) {
  EXPECT_EQ(http::RoutingPath("/quiz/putImages"), "/quiz/putimages");
  EXPECT_EQ(http::RoutingPath("/QUIZ/PUTIMAGES///"), "/quiz/putimages");
  // %49 is an escaped I; it stays undecoded, so this path does not equal the one above.
  EXPECT_EQ(http::RoutingPath("/quiz/put%49mages"), "/quiz/put%49mages");
  EXPECT_EQ(http::RoutingPath("/"), "/");
  EXPECT_EQ(http::RoutingPath("///"), "/");
}

TEST(RouteTable, MethodsAreExactNames) {
  EXPECT_EQ(http::MethodIndex("GET"), 0u);
  // The index follows the order RouteList prints, GET at 0 to PATCH at 8.
  EXPECT_EQ(http::MethodIndex("PATCH"), 8u);
  EXPECT_FALSE(http::MethodIndex("put"));
  EXPECT_FALSE(http::MethodIndex("PROPFIND"));
  EXPECT_FALSE(http::MethodIndex(""));
}

TEST(RouteTable, EscapesTheFiveHtmlCharacters) {
  EXPECT_EQ(http::EscapeHtml("/a&b<c>d'e\"f%20"), "/a&amp;b&lt;c&gt;d&#39;e&#34;f%20");
}

TEST(RouteTable, ListShowsTablesInFixedOrderWithMiddlewareFirst) {
  http::RouteTables tables;
  EXPECT_EQ(tables.RouteList(), "Registered routes:\n");
  tables.AddMiddleware([](core::HttpRequest&) { return core::Verdict::Pass(); });
  http::GroupRouter router(tables, "quiz/", nullptr);
  router.Put("customization", {});
  // Add takes a lower-case name, though MethodIndex refuses one; the list below shows it as PUT.
  router.Add("put", "/putImages", {});
  router.Add("get", "/putImages/", {});
  EXPECT_EQ(tables.RouteList(),
            "Registered routes:\nGET /\nGET /quiz/putImages/\nHEAD /\nPOST /\nPUT /\n"
            "PUT /quiz/customization\nPUT /quiz/putImages\nDELETE /\nCONNECT /\nOPTIONS /\n"
            "TRACE /\nPATCH /\n");
  // The list keeps case and trailing slash as registered, but matching goes by the folded path, so
  // /putImages/ under GET and /putImages under PUT both answer to /quiz/putimages.
  const auto methods = tables.MethodsMatching(http::RoutingPath("/QUIZ/putimages"));
  EXPECT_EQ(methods, (std::vector<std::string_view>{"GET", "PUT"}));
  EXPECT_TRUE(tables.MethodsMatching("/").empty());  // the middleware is no route
}

TEST(RouteTable, UnknownMethodIsReportedNotAdded) {
  http::RouteTables tables;
  std::string rejected;
  http::GroupRouter router(tables, "quiz", [&](std::string_view m, std::string_view p) {
    rejected = std::string(m) + " " + std::string(p);
  });
  router.Add("FETCH", "/x", {});
  // The callback gets the path already joined to its prefix.
  EXPECT_EQ(rejected, "FETCH /quiz/x");
  EXPECT_EQ(tables.EntryCount(), 0u);
}

// A handler's status failure is answered with its status only while it comes back as
// made; any other failure, a wrapped one among them, is answered 500.
TEST(StatusFailure, HoldsForItsOwnFailureOnly) {
  http::ServerRequest request("GET", "/t", {}, core::Context::Background());
  EXPECT_EQ(request.StatusForFailure(core::Error("plain")), 500);
  const core::Error failure = http::StatusFailure(request, 418, "short and stout");
  EXPECT_EQ(failure.Text(), "short and stout");
  EXPECT_EQ(request.StatusForFailure(failure), 418);
  // Wrapping makes another error, so the 418 no longer applies.
  EXPECT_EQ(request.StatusForFailure(failure.Wrap("handler")), 500);
  EXPECT_EQ(request.StatusForFailure(core::Error("other")), 500);
}

}  // namespace
