// Key rotation and the per-account upload limit, through the running service.

#include "admin_support.hpp"
#include "core/event_loops.hpp"
#include "e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace e2e {
namespace {

// A token from the current key, one from the next key, one from a key of neither; each
// row a service with PUBLIC_ACCESS_NEXT_KEY as given (unset, empty, the next key).
class KeyRotation : public ServiceTest {};

TEST_F(KeyRotation, TokenOfEitherKeyPasses) {
  const TokenSigner next, stranger;
  struct Case {
    const char* name;
    std::optional<std::string> nextKey;
    int currentStatus, nextStatus;
  };
  const Case cases[] = {
      {"NextKeyUnset", std::nullopt, 200, 401},
      {"NextKeyEmpty", "", 200, 401},
      {"NextKeySet", next.PublicKeyPem(), 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o = Options(s3_);
    if (c.nextKey) o.extraEnv["PUBLIC_ACCESS_NEXT_KEY"] = *c.nextKey;
    Service service(o);
    ASSERT_TRUE(service.WaitReady()) << service.Proc().Stderr();
    const std::vector<Part> parts = {Quiz(), {"image", "a.png", "A"}};
    const auto put = [&](const TokenSigner& by) {
      return PutForm(service.Port(), "/quiz/putImages", by.Token(account_), parts);
    };
    const Response current = put(signer_);
    EXPECT_EQ(current.status, c.currentStatus) << current.body;
    const Response byNext = put(next);
    EXPECT_EQ(byNext.status, c.nextStatus) << byNext.body;
    if (c.nextStatus == 401) {
      EXPECT_EQ(byNext.body, "invalid JWT");
    }
    const Response neither = put(stranger);
    EXPECT_EQ(neither.status, 401);
    EXPECT_EQ(neither.body, "invalid JWT");
  }
}

// Per loop the limit is a share of the instance's; one keep-alive connection stays on one
// loop, so the setting gives each loop a burst of 2 and one token every 3 seconds.
class UploadRateLimit : public ServiceTest {
 protected:
  // As many as the service makes: one per CPU this process may run on (a pinned run has
  // fewer than the machine).
  static unsigned Loops() { return core::UsableCpus(); }
  std::map<std::string, std::string> ExtraEnv() const override {
    return {{"UPLOAD_RATE_LIMIT", std::to_string(20 * Loops()) + "/" + std::to_string(2 * Loops())},
            {"ADMIN_HTTP_URL", "127.0.0.1:0"}};
  }

  static std::string KeepAlivePut(const std::string& token, const std::vector<Part>& parts) {
    const std::string boundary = "limitBoundary9QZ";
    RequestOptions o;
    o.path = "/quiz/putImages";
    o.token = token;
    o.body = MultipartBody(boundary, parts);
    o.contentType = "multipart/form-data; boundary=" + boundary;
    std::string request = BuildRequest(o);
    const std::string close = "Connection: close\r\n";
    request.erase(request.find(close), close.size());
    return request;
  }
  Response Exchange(testlib::HttpClient& client, const std::string& token,
                    std::vector<Part> parts) {
    EXPECT_TRUE(client.Send(KeepAlivePut(token, parts)));
    auto answer = client.ReadResponse();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Response{});
  }
};

TEST_F(UploadRateLimit, BurstPassesThenRefusedUntilRefilledPerAccount) {
  const int adminPort = WaitForAdminPort(service_->Proc());
  ASSERT_NE(adminPort, 0) << service_->Proc().Stderr();
  const std::string other = NewAccountId();
  const auto [otherQuiz, otherQid] = rows_->Insert(other);
  const std::vector<Part> mine = {Quiz(), {"image", "a.png", "A"}};
  const std::vector<Part> theirs = {{"quiz", std::nullopt, std::to_string(otherQuiz)},
                                    {"image", "b.png", "B"}};

  testlib::HttpClient client(static_cast<std::uint16_t>(service_->Port()));
  ASSERT_TRUE(client.Connected());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Exchange(client, token_, mine).status, 200) << i;

  const Response refused = Exchange(client, token_, mine);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many uploads");
  const int retryAfter = std::stoi(refused.Header("Retry-After").value_or("0"));
  EXPECT_GE(retryAfter, 1);
  EXPECT_LE(retryAfter, 3);
  EXPECT_EQ(Exchange(client, signer_.Token(other), theirs).status, 200);
  EXPECT_EQ(SampleValue(Get(adminPort, "/metrics").body, "quiz_assets_uploads_rate_limited_total"),
            1);

  // Retry-After is rounded up: by then a token is back.
  std::this_thread::sleep_for(std::chrono::seconds(retryAfter));
  EXPECT_EQ(Exchange(client, token_, mine).status, 200);
  EXPECT_EQ(Exchange(client, token_, mine).status, 429);
}

}  // namespace
}  // namespace e2e
