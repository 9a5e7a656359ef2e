// What the service's log tells of the requests it answers: the request id every answer
// echoes and every record of the request carries, the access log, and the warnings of
// lookups answered 503.
#include "e2e_fixture.hpp"

#include "testlib/process.hpp"

#include <algorithm>
#include <csignal>
#include <regex>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kImages = "/quiz/putImages";
constexpr const char* kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// `request` with `fields` ("Name: value" lines) added after its request line.
std::string WithFields(std::string request, const std::vector<std::string>& fields) {
  std::string added;
  for (const auto& f : fields) added += f + "\r\n";
  return request.insert(request.find("\r\n") + 2, added);
}

bool IsMadeId(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-v]{20}"));
}

class RequestLogTest : public ServiceTest {
 protected:
  // A service writing JSON records, with `env` added.
  std::unique_ptr<Service> Start(const std::string& s3, std::map<std::string, std::string> env,
                                 std::string postgres = {}) {
    ServiceOptions o = Options(s3);
    if (!postgres.empty()) o.postgresUrl = std::move(postgres);
    o.extraEnv["IS_PROD_LOG"] = "true";
    for (auto& [k, v] : env) o.extraEnv[k] = v;
    auto svc = std::make_unique<Service>(o);
    EXPECT_TRUE(svc->WaitReady()) << svc->Proc().Stderr();
    return svc;
  }
  std::string Upload(const std::vector<std::string>& fields) const {
    RequestOptions o;
    o.path = kImages;
    o.token = token_;
    o.contentType = "multipart/form-data; boundary=b";
    o.body = MultipartBody("b", {Quiz(), {"image", "a.png", "A"}});
    return WithFields(BuildRequest(o), fields);
  }
  static std::vector<boost::json::object> Stop(Service& svc) {
    svc.Proc().Signal(SIGTERM);
    EXPECT_EQ(svc.Proc().Wait(15s), 0);
    return LogRecords(svc.Proc().Stderr());
  }
  static std::vector<boost::json::object> WithId(const std::vector<boost::json::object>& all,
                                                 const std::string& id) {
    std::vector<boost::json::object> out;
    for (const auto& r : all)
      if (r.contains("request_id") && r.at("request_id").as_string() == id) out.push_back(r);
    return out;
  }
  static std::string Text(const boost::json::object& r, const char* key) {
    return r.contains(key) ? std::string(r.at(key).as_string()) : "<none>";
  }
};

// A sound X-Request-Id is kept and a valid traceparent logged beside it, in the error
// record of the failed upload and in its access record; an unsound id is replaced by a
// made one, an invalid traceparent left out; answers that never reach a handler (the
// middleware's 401, a head that does not parse) carry an id too.
TEST_F(RequestLogTest, RequestIdsAreKeptOrMadeEchoedAndInEveryRecord) {
  const testlib::RefusingPort nobody;
  auto dead = Start("127.0.0.1:" + std::to_string(nobody.Port()), {{"HTTP_ACCESS_LOG", "on"}});
  const Response kept =
      SendRaw(dead->Port(),
              Upload({"X-Request-Id: editor-7/a.b", "traceparent: " + std::string(kTraceparent)}));
  ASSERT_EQ(kept.status, 500) << kept.body;
  EXPECT_EQ(kept.Header("x-request-id"), "editor-7/a.b");

  struct Case {
    const char* name;
    std::vector<std::string> fields;
  };
  const std::vector<Case> replaced = {
      {"none sent", {}},
      {"a space", {"X-Request-Id: a b"}},
      {"129 characters", {"X-Request-Id: " + std::string(129, 'x')}},
      {"traceparent of version 01", {"traceparent: 01" + std::string(kTraceparent + 2)}},
      {"trace id all zeros",
       {"traceparent: 00-00000000000000000000000000000000-00f067aa0ba902b7-01"}},
      {"parent id all zeros",
       {"traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01"}},
      {"upper-case hex", {"traceparent: 00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}},
  };
  // Refused by the middleware: quicker than an upload to a store that is not there.
  const std::string refused =
      "PUT /quiz/putImages HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::string> made;
  for (const auto& c : replaced) {
    SCOPED_TRACE(c.name);
    const Response r = SendRaw(dead->Port(), WithFields(refused, c.fields));
    EXPECT_EQ(r.status, 401) << r.body;
    const auto id = r.Header("x-request-id").value_or("");
    EXPECT_TRUE(IsMadeId(id)) << id;
    made.push_back(id);
  }
  const Response malformed = SendRaw(dead->Port(), "GET / HTTP/1.1\r\nBad Field\r\n\r\n");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(IsMadeId(malformed.Header("x-request-id").value_or("")));

  const auto records = Stop(*dead);
  const auto mine = WithId(records, "editor-7/a.b");
  ASSERT_EQ(mine.size(), 2u) << dead->Proc().Stderr();
  for (const auto& r : mine) {
    EXPECT_EQ(Text(r, "traceparent"), kTraceparent);
    EXPECT_EQ(Text(r, "trace_id"), "4bf92f3577b34da6a3ce929d0e0e4736");
  }
  EXPECT_EQ(Text(mine[0], "msg"), "Request failed");
  EXPECT_EQ(Text(mine[0], "status"), "500");
  EXPECT_TRUE(std::regex_match(Text(mine[0], "duration_ms"), std::regex(R"(\d+\.\d{3})")));
  EXPECT_EQ(Text(mine[1], "msg"), "Request served");

  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(replaced[i].name);
    const auto theirs = WithId(records, made[i]);
    ASSERT_EQ(theirs.size(), 1u) << dead->Proc().Stderr();
    EXPECT_EQ(Text(theirs[0], "msg"), "Request served");
    for (const auto& r : theirs) {
      EXPECT_FALSE(r.contains("traceparent"));
      EXPECT_FALSE(r.contains("trace_id"));
    }
  }
  // Every made id is new.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
}

// The access record's fields: the account only when the token was valid, the quiz only
// once it was parsed; a request that never got a head read has no method or route.
TEST_F(RequestLogTest, AccessLogRecordsEveryAnsweredRequest) {
  auto svc = Start(s3_, {{"HTTP_ACCESS_LOG", "on"}});
  const std::string upload = Upload({"X-Request-Id: stored"});
  const Response stored = SendRaw(svc->Port(), upload);
  ASSERT_EQ(stored.status, 200) << stored.body;
  const Response denied =
      SendRaw(svc->Port(),
              "PUT /quiz/putImages HTTP/1.1\r\nHost: t\r\nX-Request-Id: denied\r\n"
              "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(denied.status, 401);
  const Response malformed =
      SendRaw(svc->Port(), "GET / HTTP/1.1\r\nX-Request-Id: lost\r\nBad Field\r\n\r\n");
  EXPECT_EQ(malformed.status, 400);

  const auto served = RecordsOf(Stop(*svc), "Request served");
  ASSERT_EQ(served.size(), 3u) << svc->Proc().Stderr();
  for (const auto& r : served) {
    EXPECT_EQ(Text(r, "level"), "info");
    EXPECT_TRUE(std::regex_match(Text(r, "remote"), std::regex(R"(127\.0\.0\.1:\d+)")));
    EXPECT_TRUE(std::regex_match(Text(r, "duration_ms"), std::regex(R"(\d+\.\d{3})")));
    EXPECT_GT(std::stoull(Text(r, "answer_bytes")), 0u);
  }
  // Written on the connections' loops: in no fixed order.
  const auto byStatus = [&served](const char* status) {
    const auto it = std::find_if(served.begin(), served.end(),
                                 [status](const auto& r) { return Text(r, "status") == status; });
    return it == served.end() ? boost::json::object() : *it;
  };
  const auto ok = byStatus("200");
  EXPECT_EQ(Text(ok, "method"), "PUT");
  EXPECT_EQ(Text(ok, "route"), kImages);
  EXPECT_EQ(Text(ok, "request_id"), "stored");
  EXPECT_EQ(Text(ok, "request_bytes"), std::to_string(upload.size() - upload.find("\r\n\r\n") - 4));
  EXPECT_EQ(Text(ok, "account"), account_);
  EXPECT_EQ(Text(ok, "quiz"), std::to_string(quizId_));

  const auto refused = byStatus("401");
  EXPECT_EQ(Text(refused, "request_id"), "denied");
  EXPECT_EQ(Text(refused, "request_bytes"), "0");
  EXPECT_FALSE(refused.contains("account"));
  EXPECT_FALSE(refused.contains("quiz"));

  const auto unread = byStatus("400");
  EXPECT_EQ(Text(unread, "method"), "");
  EXPECT_TRUE(IsMadeId(Text(unread, "request_id")));
}

// Without the setting no access record is written, and the answer still carries its id.
TEST_F(RequestLogTest, NoAccessLogByDefault) {
  auto svc = Start(s3_, {});
  const Response r = SendRaw(svc->Port(), Upload({"X-Request-Id: quiet"}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("x-request-id"), "quiet");
  const auto records = Stop(*svc);
  EXPECT_TRUE(RecordsOf(records, "Request served").empty()) << svc->Proc().Stderr();
  EXPECT_TRUE(WithId(records, "quiet").empty()) << svc->Proc().Stderr();
}

// A store that fails every lookup: each 503 may log a warning with its cause, but no
// more than a few a second; the next one written counts those that were not, so that
// written and not written add up to every refused request.
TEST_F(RequestLogTest, UnavailableLookupsAreWarnedAtAFewASecond) {
  auto failing = Start(s3_, {}, pg_ + " options='-c search_path=no_such_schema'");
  constexpr int kBurst = 30;
  for (int i = 0; i < kBurst; ++i) {
    const Response r =
        SendRaw(failing->Port(), Upload({"X-Request-Id: burst-" + std::to_string(i)}));
    ASSERT_EQ(r.status, 503) << r.body;
  }
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(SendRaw(failing->Port(), Upload({"X-Request-Id: after"})).status, 503);

  const auto warned = RecordsOf(Stop(*failing), "Quiz lookup unavailable");
  ASSERT_FALSE(warned.empty()) << failing->Proc().Stderr();
  EXPECT_LT(warned.size(), static_cast<std::size_t>(kBurst)) << failing->Proc().Stderr();
  std::uint64_t notLogged = 0;
  for (const auto& r : warned) {
    EXPECT_EQ(Text(r, "level"), "warn");
    EXPECT_EQ(Text(r, "status"), "503");
    EXPECT_EQ(Text(r, "route"), "PUT /quiz/putImages");
    EXPECT_EQ(Text(r, "quiz"), std::to_string(quizId_));
    EXPECT_NE(Text(r, "error").find("(SQLSTATE 42P01)"), std::string::npos) << Text(r, "error");
    if (r.contains("not_logged")) notLogged += std::stoull(Text(r, "not_logged"));
  }
  EXPECT_EQ(Text(warned.back(), "request_id"), "after");
  EXPECT_GT(notLogged, 0u);
  EXPECT_EQ(warned.size() + notLogged, static_cast<std::size_t>(kBurst + 1));
}

}  // namespace
}  // namespace e2e
