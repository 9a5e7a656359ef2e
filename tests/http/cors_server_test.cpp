// Cross-origin answers over real sockets: the preflight ahead of the middleware, and the
// Access-Control-Allow-Origin / Vary pair on the routes' answers and on the server's own
// refusals, for allowed origins only; with nothing allowed, no trace of either.

#include "test_server.hpp"
#include "testlib/http_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using http_test::TestServer;

// Parameterized fixture: each TEST_P below runs once for every value in http_test::kLoopCounts.
class CorsServer : public http_test::OnLoops {};
using testlib::BuildRequest;
using testlib::HttpClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The two origins differ only in their port, so an answer that compared just scheme and host would
// wrongly treat kOther as allowed.
constexpr std::string_view kAllowed = "http://127.0.0.1:5555";
constexpr std::string_view kOther = "http://127.0.0.1:6666";

// Takes the headers by value, so the caller's list stays as it was. An empty origin adds no field
// at all, which is different from sending an empty Origin.
Headers With(Headers h, std::string_view origin) {
  if (!origin.empty()) h.emplace_back("Origin", std::string(origin));
  return h;
}

// A request from `origin` (empty: no Origin field) that the server answers `status`.
struct Exchange {
  const char* name;
  // A builder rather than a finished string, because the same exchange is sent with several
  // origins.
  std::function<std::string(std::string_view origin)> request;
  int status;
};

// The table is built on first use and shared by the tests. It mixes answers from routes and the
// middleware with refusals made before a route is reached, since the cross-origin fields have to
// appear on both kinds.
const std::vector<Exchange>& Exchanges() {
  static const std::vector<Exchange> kAll = {
      {"route", [](auto o) { return BuildRequest("GET", "/t/hello", With({}, o)); }, 200},
      {"middleware refusal",
       [](auto o) {
         return BuildRequest("GET", "/t/hello", With({{"X-Deny", "1"}}, o));
       },
       401},
      {"handler failure", [](auto o) { return BuildRequest("GET", "/t/fail", With({}, o)); }, 500},
      {"handler status",
       [](auto o) { return BuildRequest("GET", "/t/status/teapot", With({}, o)); }, 418},
      {"unknown method", [](auto o) { return BuildRequest("put", "/t/form", With({}, o)); }, 400},
      {"no route", [](auto o) { return BuildRequest("PUT", "/t/none", With({}, o)); }, 404},
      {"method not allowed", [](auto o) { return BuildRequest("PUT", "/t/hello", With({}, o)); },
       405},
      {"plain OPTIONS", [](auto o) { return BuildRequest("OPTIONS", "/t/form", With({}, o)); },
       405},
      {"body over the limit",
       [](auto o) {
         // The declared length is 70 * 1024 * 1024 + 1 bytes and no body follows, so the 413 has
         // to come from the header alone. A server that waited for the body would leave the client
         // without an answer.
         std::string r = "PUT /t/form HTTP/1.1\r\nHost: x\r\nContent-Length: 73400321\r\n";
         if (!o.empty()) r += "Origin: " + std::string(o) + "\r\n";
         return r + "\r\n";
       },
       413},
      {"head over 4096 bytes",
       [](auto o) {
         // Origin goes ahead of the 5000-byte field. The head is refused before it is complete, so
         // the origin must already be among the bytes read by then for the 431 to carry its
         // fields.
         std::string r = "GET /t/hello HTTP/1.1\r\nHost: x\r\n";
         if (!o.empty()) r += "Origin: " + std::string(o) + "\r\n";
         return r + "X-Big: " + std::string(5000, 'a') + "\r\n\r\n";
       },
       431},
      {"unparsable head",
       [](auto o) {
         // Origin comes before the line without a colon that breaks parsing, so it is known by the
         // time the head is given up.
         std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
         if (!o.empty()) r += "Origin: " + std::string(o) + "\r\n";
         return r + "Bad Header\r\n\r\n";
       },
       400},
      {"malformed form",
       [](auto o) {
         // Both the middleware and the form parser object here: X-Deny alone would give 401, but
         // the part's headers never end, and the expected 400 shows that the parser's answer goes
         // out instead.
         return BuildRequest(
             "PUT", "/t/form",
             With({{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"X-Deny", "1"}}, o),
             "--XyZ\r\nno header end");
       },
       400},
  };
  return kAll;
}

void ExpectNoCorsFields(const testlib::HttpResponse& res) {
  // rfind with position 0 can match only at the start, so 0 means the name begins with the prefix.
  // This covers every Access-Control- field without listing them.
  for (const auto& [name, value] : res.headers) {
    EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
    EXPECT_NE(name, "Vary");
  }
}

TEST_P(CorsServer, EveryAnswerToAnAllowedOriginCarriesItsOrigin) {
  TestServer server(TestServer::DefaultOptions(), {std::string(kAllowed)});
  for (const auto& e : Exchanges()) {
    // Allowed, not allowed, and no Origin sent. The status must be the same for all three; only
    // the fields may differ.
    for (const auto origin : {kAllowed, kOther, std::string_view()}) {
      SCOPED_TRACE(std::string(e.name) + " from " + std::string(origin));
      // A new connection for each exchange, so that a refusal which closes its connection cannot
      // affect the next one.
      HttpClient client(server.Port());
      ASSERT_TRUE(client.Send(e.request(origin)));
      auto res = client.ReadResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, e.status);
      if (origin == kAllowed) {
        EXPECT_EQ(res->Header("Access-Control-Allow-Origin").value_or(""), kAllowed);
        // Vary must be exactly "Origin": the answer depends on that request field, and a shared
        // cache must not hand it to another origin.
        EXPECT_EQ(res->Header("Vary").value_or(""), "Origin");
        EXPECT_FALSE(res->Header("Access-Control-Allow-Credentials"));
      } else {
        ExpectNoCorsFields(*res);
      }
    }
  }
}

// The server gets no origin list here, and every request still names kAllowed. The statuses match
// those of the test above, so leaving the feature off changes nothing but the fields.
TEST_P(CorsServer, NothingAddedWhileNoOriginIsAllowed) {
  TestServer server;
  for (const auto& e : Exchanges()) {
    SCOPED_TRACE(e.name);
    HttpClient client(server.Port());
    ASSERT_TRUE(client.Send(e.request(kAllowed)));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, e.status);
    ExpectNoCorsFields(*res);
  }
}

// OPTIONS with both Origin and Access-Control-Request-Method is what makes a request a preflight.
// An empty origin leaves that field out, as With does.
std::string Preflight(std::string_view target, std::string_view origin) {
  // X-Deny: the test middleware refuses it, so a 204 shows the middleware did not run.
  return BuildRequest("OPTIONS", target,
                      With({{"Access-Control-Request-Method", "PUT"},
                            {"Access-Control-Request-Headers", "authorization"},
                            {"X-Deny", "1"}},
                           origin));
}

TEST_P(CorsServer, PreflightIsAnsweredAheadOfTheMiddlewareAndKeepsTheConnection) {
  TestServer server(TestServer::DefaultOptions(), {std::string(kAllowed)});
  HttpClient client(server.Port());
  // The route is /t/form. The different letter case and the trailing slash check that the
  // preflight finds paths the way routing does.
  ASSERT_TRUE(client.Send(Preflight("/T/Form/", kAllowed)));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->Header("Content-Type"));
  // A 204 has no body, so a length or a type would describe something that is not there. The
  // client must also find the end of this answer without a length, or the PUT sent next would be
  // read wrongly.
  EXPECT_FALSE(res->Header("Content-Length"));
  EXPECT_EQ(res->Header("Access-Control-Allow-Origin").value_or(""), kAllowed);
  EXPECT_EQ(res->Header("Access-Control-Allow-Methods").value_or(""), "PUT");
  // The full fixed list, although the preflight asked only for "authorization": the answer does
  // not echo the request.
  EXPECT_EQ(res->Header("Access-Control-Allow-Headers").value_or(""),
            "Authorization, Content-Type, X-Request-Id, traceparent");
  EXPECT_EQ(res->Header("Access-Control-Max-Age").value_or(""), "600");
  EXPECT_EQ(res->Header("Vary").value_or(""), "Origin");
  EXPECT_FALSE(res->Header("Access-Control-Allow-Credentials"));

  // The request the preflight was for follows on the same connection.
  ASSERT_TRUE(client.Send(BuildRequest(
      "PUT", "/t/form",
      {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Origin", std::string(kAllowed)}},
      "--XyZ--\r\n")));
  auto put = client.ReadResponse();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->Header("Access-Control-Allow-Origin").value_or(""), kAllowed);
}

// A preflight that is not answered early goes on to the middleware, whose X-Deny refusal shows up
// as 401 "denied".
TEST_P(CorsServer, PreflightsThatAreNotAnsweredGetWhatAnOptionsGets) {
  TestServer server(TestServer::DefaultOptions(), {std::string(kAllowed)});
  struct Case {
    const char* name;
    std::string request;
    // True for the path without routes: the origin is allowed, so even the refusal carries
    // Access-Control-Allow-Origin. Only the preflight's own fields, such as the allowed methods,
    // are absent.
    bool corsFields;
  };
  const std::vector<Case> cases = {
      {"origin not allowed", Preflight("/t/form", kOther), false},
      {"path without routes", Preflight("/t/none", kAllowed), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = testlib::Exchange(server.Port(), c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, "denied");
    EXPECT_FALSE(res->Header("Access-Control-Allow-Methods"));
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin").has_value(), c.corsFields);
  }
}

TEST_P(CorsServer, AnyOriginGetsStarButNeverWithACookie) {
  // With "*" in the list, kOther is accepted although it is not named, and the answer holds the
  // star itself instead of the origin.
  TestServer server(TestServer::DefaultOptions(), {"*"});
  auto pre = testlib::Exchange(server.Port(), Preflight("/t/form", kOther));
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->Header("Access-Control-Allow-Origin").value_or(""), "*");

  auto plain = testlib::Exchange(server.Port(), BuildRequest("GET", "/t/hello", With({}, kOther)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Header("Access-Control-Allow-Origin").value_or(""), "*");

  // The request is still served with 200; only the cross-origin fields are withheld, Vary among
  // them. Browsers refuse "*" for requests made with credentials.
  auto cookie = testlib::Exchange(
      server.Port(), BuildRequest("GET", "/t/hello", With({{"Cookie", "session=1"}}, kOther)));
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->status, 200);
  ExpectNoCorsFields(*cookie);
}

INSTANTIATE_TEST_SUITE_P(Loops, CorsServer, http_test::kLoopCounts);

}  // namespace
