// The middleware inside the service's own HTTP server: what a client sees when the
// check runs ahead of routing, over real sockets.

#include "auth/jwt_auth.hpp"
#include "auth/jwt_check.hpp"
#include "core/event_loops.hpp"
#include "http/server.hpp"
#include "testlib/http_client.hpp"
#include "testlib/wait.hpp"
#include "token_maker.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace auth::testing {
namespace {

using namespace std::chrono_literals;

// "quiz" with PUT /putImages answering the account id the middleware stored.
class EchoAccount final : public http::Controller {
 public:
  // The name becomes the first path segment: together with "/putImages" the route is
  // /quiz/putImages.
  std::string Name() const override { return "quiz"; }
  void Register(http::Router& router) override { router.Put("/putImages", Echo); }

 private:
  static boost::asio::awaitable<core::Status> Echo(http::RequestContext& request) {
    auto [id, ok] = GetAccountId(request);
    // The flag is put into the answer, so a request that reached the handler without an account
    // would show as "no account" rather than as an empty id.
    request.SetBody(ok ? "account " + id : "no account");
    co_return core::Ok();
  }
};

class JwtServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = GenerateRsaKey().release();
    // Set once for the whole suite, so a test that changes the variable has to put this value back
    // before it ends.
    setenv("PUBLIC_ACCESS_SECRET_KEY", SpkiPem(key_).c_str(), 1);
  }
  static void TearDownTestSuite() { PkeyFree{}(key_); }

  void SetUp() override {
    http::ServerConfig config;
    config.Controllers = {std::make_shared<EchoAccount>()};
    // The server and the middleware get the same loops, so the checks run on loops for which the
    // middleware was built.
    config.Loops = loops_.Loops();
    config.Auth = JWTAuth(loops_.Loops());  // as the service's wiring hands it
    server_ = http::NewServer(std::move(config));
    // Port 0 lets the system pick a free port; ListenPort tells the client which one it was.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
  }
  void TearDown() override {
    (void)server_->Shutdown(core::Context::Background().WithTimeout(5s));
    (void)server_->Wait();
    // Last, because the server runs on these loops: shutting it down and waiting for it need them
    // still turning.
    loops_.Stop();
  }

  std::optional<testlib::HttpResponse> Send(
      std::string_view method, std::string_view target,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testlib::Exchange(server_->ListenPort(),
                             testlib::BuildRequest(method, target, std::move(headers)));
  }
  // The token is signed with key_ directly and does not depend on the variable, so it can also be
  // made while the variable is unset.
  static std::pair<std::string, std::string> Bearer() {
    return {"Authorization",
            "Bearer " + MakeToken(key_, "RS256",
                                  R"({"id":"acct-9","exp":)" +
                                      std::to_string(SystemSeconds() + 3600) + "}")};
  }

  static inline EVP_PKEY* key_ = nullptr;
  // Declared before server_ and so destroyed after it, which keeps the loops alive as long as the
  // server that uses them.
  core::EventLoops loops_{2};
  std::unique_ptr<http::Server> server_;
};

struct Exchange {
  std::string name;
  std::string method;
  std::string target;
  bool authenticated;
  int status;
  // An empty body means that the body is not compared, not that it must be empty.
  std::string body;
};

// Each path is asked for with and without a token where the two differ. Without one, an unknown
// route and a wrong method both answer 401, and only with a token do 404 and 405 appear, so the
// check comes before routing. The exempt path answers 404 because no controller here serves it,
// which shows that the request got through to the router. Exemption compares the path exactly,
// while the router ignores case and a trailing slash.
TEST_F(JwtServerTest, CheckRunsAheadOfRouting) {
  std::vector<Exchange> cases = {
      {"exempt path", "GET", "/quiz/logo", false, 404, "Cannot GET /quiz/logo"},
      {"exempt path with a query", "GET", "/quiz/logo?size=2", false, 404, ""},
      {"exempt for every method", "DELETE", "/quiz/logo", false, 404, "Cannot DELETE /quiz/logo"},
      {"trailing slash not exempt", "GET", "/quiz/logo/", false, 401, "no JWT found"},
      {"capitals not exempt", "GET", "/QUIZ/LOGO", false, 401, "no JWT found"},
      {"route without a token", "PUT", "/quiz/putImages", false, 401, "no JWT found"},
      {"route with a token", "PUT", "/quiz/putImages", true, 200, "account acct-9"},
      {"route matched without case", "PUT", "/Quiz/PutImages/", true, 200, "account acct-9"},
      {"wrong method, no token", "GET", "/quiz/putImages", false, 401, "no JWT found"},
      {"wrong method, token", "GET", "/quiz/putImages", true, 405, "Method Not Allowed"},
      {"no route, no token", "PUT", "/quiz/none", false, 401, "no JWT found"},
      {"no route, token", "PUT", "/quiz/none", true, 404, "Cannot PUT /quiz/none"},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authenticated) headers.push_back(Bearer());
    auto response = Send(c.method, c.target, headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
    if (c.status == 401) {
      EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status == 405) {
      // The only route registered for this path is PUT, so that is the full list the 405 has to
      // name.
      EXPECT_EQ(response->Header("Allow"), "PUT");
    }
  }
}

TEST_F(JwtServerTest, HeaderFieldRules) {
  std::string token = Bearer().second;
  auto lowerName = Send("PUT", "/quiz/putImages", {{"authorization", token}});
  ASSERT_TRUE(lowerName);
  EXPECT_EQ(lowerName->status, 200);

  // Of two Authorization fields the first decides, even though the second holds a valid token: the
  // answer is that of the wrong scheme.
  auto firstCounts =
      Send("PUT", "/quiz/putImages", {{"Authorization", "Basic eDp5"}, {"Authorization", token}});
  ASSERT_TRUE(firstCounts);
  EXPECT_EQ(firstCounts->status, 401);
  EXPECT_EQ(firstCounts->body, "invalid JWT Header: missing Bearer");
}

// The presence of the token is looked at before the key, so a client without one gets 401 even
// when the server has no key. Only a request with a token runs into the 500.
TEST_F(JwtServerTest, MissingKeyIsAServerFaultOnlyOnceATokenIsOffered) {
  unsetenv("PUBLIC_ACCESS_SECRET_KEY");
  auto noToken = Send("PUT", "/quiz/putImages");
  auto withToken = Send("PUT", "/quiz/putImages", {Bearer()});
  ASSERT_TRUE(noToken && withToken);
  EXPECT_EQ(noToken->status, 401);
  EXPECT_EQ(noToken->body, "no JWT found");
  EXPECT_EQ(withToken->status, 500);
  EXPECT_EQ(withToken->body, "public key not found");
  setenv("PUBLIC_ACCESS_SECRET_KEY", SpkiPem(key_).c_str(), 1);
}

// A request with a body meets the check at its head and again once the body is in; the
// key variable is read at both, so a change of it while the body arrives decides the
// answer. The change is made once the server has sent "100 Continue", which it sends only
// after its look at the head.
TEST_F(JwtServerTest, KeyChangeWhileTheBodyArrivesDecidesTheAnswer) {
  Pkey other = GenerateRsaKey();
  const std::string key = SpkiPem(key_);
  struct Case {
    std::string name;
    std::optional<std::string> keyAfterHead;  ///< null: unset
    int status;
    std::string body;
  };
  // All rows send a token that is valid at the head, so any difference in the answer comes from
  // the change made afterwards.
  const std::vector<Case> cases = {
      {"unchanged", key, 200, "account acct-9"},
      {"the same key, a line more", key + "\n", 200, "account acct-9"},
      {"another key", SpkiPem(other.get()), 401, "invalid JWT"},
      {"unset", std::nullopt, 500, "public key not found"},
  };
  const std::string content = "the body";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have left another key or none, and the look at the head has to pass for
    // the server to ask for the body.
    setenv("PUBLIC_ACCESS_SECRET_KEY", key.c_str(), 1);
    testlib::HttpClient client(server_->ListenPort());
    ASSERT_TRUE(client.Connected());
    // Only the head goes out here. Content-Length announces the body, and the Expect field makes
    // the server answer with an interim response before the body is sent.
    ASSERT_TRUE(
        client.Send(testlib::BuildRequest("PUT", "/quiz/putImages",
                                          {Bearer(),
                                           {"Expect", "100-continue"},
                                           {"Content-Length", std::to_string(content.size())}})));
    auto interim = client.ReadResponse();
    ASSERT_TRUE(interim);
    // Reading the 100 is what orders the two threads of events: without waiting for it, the
    // variable could change before the head was looked at, and the row would test a single key
    // only.
    ASSERT_EQ(interim->status, 100);
    if (c.keyAfterHead) {
      setenv("PUBLIC_ACCESS_SECRET_KEY", c.keyAfterHead->c_str(), 1);
    } else {
      unsetenv("PUBLIC_ACCESS_SECRET_KEY");
    }
    // The body completes the request and sets off the second look, so the variable must have its
    // new value by now.
    ASSERT_TRUE(client.Send(content));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
  }
  setenv("PUBLIC_ACCESS_SECRET_KEY", key.c_str(), 1);
}

}  // namespace
}  // namespace auth::testing
