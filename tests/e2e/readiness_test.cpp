// The binary before and during a deploy's stop: readiness that fails when a dependency
// does (after two failed checks, not one), or when the token key is missing or
// unusable; and the drain period, during which the service keeps serving but sends
// every client elsewhere.

#include "admin_support.hpp"
#include "e2e_fixture.hpp"
#include "fault_proxy.hpp"
#include "private_store.hpp"
#include "testlib/http_client.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kFailedStoreChecks =
    "quiz_assets_readiness_checks_total{check=\"object_store\",outcome=\"failed\"}";

// A service with an admin listener, on the store at `s3Endpoint`.
class ReadinessTest : public ServiceTest {
 protected:
  std::map<std::string, std::string> ExtraEnv() const override {
    return {{"ADMIN_HTTP_URL", "127.0.0.1:0"}};
  }
  // Serving, with its admin port known, and ready.
  std::unique_ptr<Service> Start(ServiceOptions o, int& admin) {
    auto s = std::make_unique<Service>(o);
    EXPECT_TRUE(s->WaitReady()) << s->Proc().Stderr();
    admin = WaitForAdminPort(s->Proc());
    EXPECT_NE(admin, 0) << s->Proc().Stderr();
    return s;
  }
  // The same on the shared store, with HTTP_DRAIN_PERIOD=`period`.
  std::unique_ptr<Service> StartDraining(const std::string& period, int& admin) {
    ServiceOptions o = Options(s3_);
    o.extraEnv["HTTP_DRAIN_PERIOD"] = period;
    return Start(o, admin);
  }
  // An upload on a kept-alive connection.
  std::string Upload(const std::string& name) const {
    const std::string boundary = "b0undary";
    return testlib::BuildRequest(
        "PUT", "/quiz/putImages",
        {{"Authorization", "Bearer " + token_},
         {"Content-Type", "multipart/form-data; boundary=" + boundary}},
        MultipartBody(boundary, {Quiz(), Part{"image", name, "png bytes"}}));
  }
};

// The period is long, so that a loaded machine cannot end it before the test is done;
// the second signal ends it (its own end is the next test's).
TEST_F(ReadinessTest, DrainKeepsServingWithConnectionCloseThenStops) {
  int admin = 0;
  auto service = StartDraining("1m", admin);
  ASSERT_NE(admin, 0);
  ASSERT_TRUE(testlib::WaitFor([&] { return Get(admin, "/readyz").status == 200; }));

  testlib::HttpClient kept(static_cast<std::uint16_t>(service->Port()));
  ASSERT_TRUE(kept.Connected());
  ASSERT_TRUE(kept.Send(Upload("before.png")));
  auto before = kept.ReadResponse();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->status, 200) << before->body;
  EXPECT_NE(before->Header("connection"), "close");

  service->Proc().Signal(SIGTERM);
  Response ready;
  ASSERT_TRUE(testlib::WaitFor([&] {
    ready = Get(admin, "/readyz");
    return ready.status == 503;
  }));
  EXPECT_EQ(ready.body, "draining");
  // Readiness turns at the signal; answers close their connections once the runner has
  // begun the drain, which it logs.
  ASSERT_TRUE(service->Proc().WaitForStderr("Draining before the stop", 15s))
      << service->Proc().Stderr();

  // The kept-alive client is served once more and sent away; a new one is still served.
  ASSERT_TRUE(kept.Send(Upload("during.png")));
  auto during = kept.ReadResponse();
  ASSERT_TRUE(during.has_value()) << service->Proc().Stderr();
  EXPECT_EQ(during->status, 200) << during->body;
  EXPECT_EQ(during->Header("connection"), "close");
  EXPECT_TRUE(kept.WaitClosed());
  const Response fresh =
      PutForm(service->Port(), "/quiz/putImages", token_, {Quiz(), Part{"image", "new.png", "x"}});
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(Get(admin, "/healthz").status, 200);

  service->Proc().Signal(SIGINT);
  EXPECT_EQ(service->Proc().Wait(20s), 0) << service->Proc().Stderr();
}

TEST_F(ReadinessTest, DrainEndsOnItsOwnAfterThePeriodThenStops) {
  int admin = 0;
  auto service = StartDraining("1s", admin);
  ASSERT_NE(admin, 0);
  ASSERT_TRUE(testlib::WaitFor([&] { return Get(admin, "/readyz").status == 200; }));

  service->Proc().Signal(SIGTERM);
  EXPECT_EQ(service->Proc().Wait(30s), 0) << service->Proc().Stderr();
  const std::string err = service->Proc().Stderr();
  const auto drained = err.find("Draining before the stop");
  EXPECT_NE(drained, std::string::npos) << err;
  EXPECT_NE(err.find("Application has stopped", drained), std::string::npos) << err;
}

TEST_F(ReadinessTest, SecondSignalCutsTheDrainShort) {
  int admin = 0;
  auto service = StartDraining("1h", admin);
  ASSERT_NE(admin, 0);

  service->Proc().Signal(SIGTERM);
  ASSERT_TRUE(service->Proc().WaitForStderr("Draining before the stop", 15s))
      << service->Proc().Stderr();
  EXPECT_EQ(Get(admin, "/readyz").body, "draining");
  service->Proc().Signal(SIGINT);
  // Far inside the hour: the stop ran as soon as the second signal came.
  EXPECT_EQ(service->Proc().Wait(20s), 0) << service->Proc().Stderr();
  EXPECT_NE(service->Proc().Stderr().find("Application has stopped"), std::string::npos);
}

// The store goes away under a ready service: the first failed check leaves it ready, the
// second takes it out, naming the store; the store back, one check brings it back.
TEST_F(ReadinessTest, DeadObjectStoreFlipsReadinessOnlyAfterTwoFailedChecks) {
  auto store = std::make_unique<PrivateStore>();
  ASSERT_TRUE(store->Ok()) << store->Why();
  int admin = 0;
  auto service = Start(Options(store->Endpoint()), admin);
  ASSERT_NE(admin, 0);
  ASSERT_TRUE(testlib::WaitFor([&] { return Get(admin, "/readyz").status == 200; }));
  const auto failedChecks = [&] {
    return SampleValue(Get(admin, "/metrics").body, kFailedStoreChecks);
  };
  ASSERT_EQ(failedChecks(), 0);

  store->Proc().Signal(SIGKILL);
  ASSERT_TRUE(store->Proc().Wait(10s).has_value());

  Response ready;
  bool sawOneFailure = false;
  ASSERT_TRUE(testlib::WaitFor(
      [&] {
        const double before = failedChecks();
        ready = Get(admin, "/readyz");
        const double after = failedChecks();
        // A probe that began and ended with one failed check on record was answered from
        // a verdict of at most one failure.
        if (before == 1 && after == 1) {
          sawOneFailure = true;
          EXPECT_EQ(ready.status, 200) << ready.body;
        }
        if (after < 2) {
          EXPECT_EQ(ready.status, 200) << ready.body;
        }
        return ready.status == 503;
      },
      60s));
  EXPECT_TRUE(sawOneFailure);
  EXPECT_EQ(ready.body.rfind("object store: ", 0), 0u) << ready.body;
  EXPECT_GE(failedChecks(), 2);
  EXPECT_EQ(Get(admin, "/healthz").status, 200);

  PrivateStore back(*store, store->Port());
  ASSERT_TRUE(back.Ok()) << back.Why();
  EXPECT_TRUE(testlib::WaitFor([&] { return Get(admin, "/readyz").status == 200; }, 30s));
}

// A store so busy that the location check never gets its answer, while it still
// answers the uploads: the answered uploads stand for the check and the instance stays
// ready. Once the uploads stop, nothing answers but the hanging checks, and two failed
// checks take it out.
TEST_F(ReadinessTest, BusyObjectStoreAnsweringTrafficKeepsReadiness) {
  std::atomic<bool> checksHang{false};
  storage_test::FaultProxy proxy(s3_, [&](const storage_test::SeenRequest& r) {
    if (checksHang && r.method == "GET" && r.target.ends_with("?location="))
      return storage_test::Action::Hang();
    return storage_test::Action::Pass();
  });
  int admin = 0;
  auto service = Start(Options(proxy.Endpoint()), admin);
  ASSERT_NE(admin, 0);
  ASSERT_TRUE(testlib::WaitFor([&] { return Get(admin, "/readyz").status == 200; }));
  const auto upload = [&] {
    return PutForm(service->Port(), "/quiz/putImages", token_,
                   {Quiz(), Part{"image", "a.png", "png bytes"}});
  };
  // The first upload learns the bucket's region: from here on only the readiness check
  // asks for the location.
  const Response first = upload();
  ASSERT_EQ(first.status, 200) << first.body;
  checksHang = true;

  // Past two failed checks' worth of freshness windows (2 s each) and their timeouts.
  const auto until = std::chrono::steady_clock::now() + 7s;
  while (std::chrono::steady_clock::now() < until) {
    const Response up = upload();
    ASSERT_EQ(up.status, 200) << up.body;
    const Response ready = Get(admin, "/readyz");
    ASSERT_EQ(ready.status, 200) << ready.body;
    std::this_thread::sleep_for(200ms);
  }

  Response ready;
  ASSERT_TRUE(testlib::WaitFor(
      [&] {
        ready = Get(admin, "/readyz");
        return ready.status == 503;
      },
      30s));
  EXPECT_EQ(ready.body.rfind("object store: ", 0), 0u) << ready.body;
}

// A store that answers, but later than a probe waits (2 s): a service just started has
// no traffic to vouch for it, so only its own check can make it ready, and the check's
// late answer does. The store's answers stay slow throughout.
TEST_F(ReadinessTest, SlowObjectStoreStillMakesAFreshServiceReady) {
  storage_test::FaultProxy proxy(s3_, [](const storage_test::SeenRequest& r) {
    if (r.method == "GET" && r.target.ends_with("?location=")) std::this_thread::sleep_for(3s);
    return storage_test::Action::Pass();
  });
  int admin = 0;
  auto service = Start(Options(proxy.Endpoint()), admin);
  ASSERT_NE(admin, 0);
  Response ready = Get(admin, "/readyz");
  EXPECT_EQ(ready.status, 503) << "answered before the store did: " << ready.body;
  EXPECT_TRUE(testlib::WaitFor(
      [&] {
        ready = Get(admin, "/readyz");
        return ready.status == 200;
      },
      30s))
      << ready.body;
}

// Without a usable token key nothing guarded can be served: readiness says which
// variable is wrong, and a key that does not parse is also warned of at start.
TEST_F(ReadinessTest, MissingOrUnparsableTokenKeyFailsReadinessNamingIt) {
  const struct {
    const char* what;
    std::string pem;
    std::string body;
    bool warned;
  } cases[] = {
      {"absent", "", "PUBLIC_ACCESS_SECRET_KEY is not set", false},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
       "PUBLIC_ACCESS_SECRET_KEY is not an RSA public key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceOptions o = Options(s3_);
    o.publicKeyPem = c.pem;
    int admin = 0;
    auto service = Start(o, admin);
    ASSERT_NE(admin, 0);
    const Response ready = Get(admin, "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, c.body);
    const std::string err = service->Proc().Stderr();
    const std::string warning = "PUBLIC_ACCESS_SECRET_KEY is not an RSA public key: every token";
    const auto at = err.find(warning);
    EXPECT_EQ(at != std::string::npos, c.warned) << err;
    if (c.warned) {
      EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "warned once: " << err;
      EXPECT_NE(err.rfind("WARN", at), std::string::npos) << err;
    }
    EXPECT_EQ(service->Stop(15s), 0) << service->Proc().Stderr();
  }
}

}  // namespace
}  // namespace e2e
