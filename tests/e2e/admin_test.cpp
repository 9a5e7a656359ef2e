// The admin listener of the binary: metrics checked by promtool, health and readiness,
// and the service's own routes and authentication left as they are.

#include "admin_support.hpp"
#include "e2e_fixture.hpp"
#include "testlib/http_client.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// promtool's verdict on an exposition: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& exposition) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string file =
      (std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(::getpid()))).string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(file, std::ios::binary) << exposition;
  std::string output;
  int status = -1;
  if (FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    // This is a wait status, not a bare exit code, but 0 still means a normal exit with success.
    // It stays -1 when popen fails.
    status = ::pclose(p);
  }
  std::filesystem::remove(file);
  return {status, output};
}

class AdminTest : public ServiceTest {
 protected:
  std::map<std::string, std::string> ExtraEnv() const override {
    // Port 0 lets the kernel choose, so services running side by side do not collide. SetUp then
    // learns the real port from the log.
    return {{"ADMIN_HTTP_URL", "127.0.0.1:0"}};
  }
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function only, so it has to
    // be tested here before service_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = WaitForAdminPort(service_->Proc());
    ASSERT_NE(admin_, 0) << service_->Proc().Stderr();
  }
  int admin_ = 0;
};

TEST_F(AdminTest, MetricsCountTheServicesRequestsAndPassPromtool) {
  ASSERT_EQ(Put("/quiz/putImages", {Quiz(), Part{"image", "a.png", "png bytes"}}).status, 200);
  ASSERT_EQ(PutForm(service_->Port(), "/quiz/putImages", "not a token", {Quiz()}).status, 401);
  // The service's routes stay guarded: /metrics there is no route of its own.
  EXPECT_EQ(SendRaw(service_->Port(), testlib::BuildRequest("GET", "/metrics")).status, 401);

  // A request is counted once its answer is out, so the client may read an answer
  // first: scrape until all three requests show.
  Response res;
  EXPECT_TRUE(testlib::WaitFor([&] {
    res = Get(admin_, "/metrics");
    return SampleValue(res.body,
                       "quiz_assets_http_request_duration_seconds_count{route="
                       "\"/quiz/putImages\",code=\"401\"}") >= 1 &&
           SampleValue(res.body,
                       "quiz_assets_http_requests_total{route=\"other\",method=\"GET\","
                       "code=\"401\"}") >= 1;
  })) << res.body;
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = res.body;
  const struct {
    const char* series;
    double want;  // -2: present with any value
  } expected[] = {
      {"quiz_assets_http_requests_total{route=\"/quiz/putImages\",method=\"PUT\",code=\"200\"}", 1},
      {"quiz_assets_http_requests_total{route=\"/quiz/putImages\",method=\"PUT\",code=\"401\"}", 1},
      {"quiz_assets_http_requests_total{route=\"other\",method=\"GET\",code=\"401\"}", 1},
      {"quiz_assets_http_request_duration_seconds_count{route=\"/quiz/putImages\",code=\"200\"}",
       1},
      {"quiz_assets_http_request_duration_seconds_count{route=\"/quiz/putImages\",code=\"401\"}",
       1},
      // What configured the build: the VERSION file and the checkout's commit.
      {"quiz_assets_build_info{version=\"" QUIZ_ASSETS_VERSION "\",commit=\"" QUIZ_ASSETS_COMMIT
       "\"}",
       1},
      {"quiz_assets_uploads_total{kind=\"image\",outcome=\"stored\"}", 1},
      {"quiz_assets_uploads_total{kind=\"image\",outcome=\"failed\"}", 0},
      {"quiz_assets_quiz_lookups_total{outcome=\"found\"}", 1},
      {"quiz_assets_quiz_lookup_duration_seconds_count", 1},
      {"quiz_assets_s3_requests_total{operation=\"PutObject\",status_class=\"2xx\"}", 1},
      {"quiz_assets_s3_request_duration_seconds_count{operation=\"PutObject\"}", 1},
      {"quiz_assets_http_request_duration_seconds_bucket{route=\"/quiz/putImages\",code=\"200\","
       "le=\"300\"}",
       1},
      {"quiz_assets_http_requests_in_flight", -2},
      {"quiz_assets_quiz_lookups_in_flight", 0},
      {"quiz_assets_s3_requests_in_flight{operation=\"PutObject\"}", 0},
      {"quiz_assets_db_pool_connections{state=\"idle\"}", -2},
      {"quiz_assets_db_pool_waiters", 0},
      {"quiz_assets_form_memory_bytes", -2},
      {"quiz_assets_form_spilled_bytes_total", 0},
      {"process_open_fds", -2},
      {"process_max_fds", -2},
      {"process_resident_memory_bytes", -2},
      {"process_virtual_memory_bytes", -2},
      {"process_cpu_seconds_total", -2},
      {"process_start_time_seconds", -2},
  };
  for (const auto& e : expected) {
    const double got = SampleValue(m, e.series);
    if (e.want == -2)
      EXPECT_GE(got, 0) << e.series << "\n" << m;
    else
      EXPECT_EQ(got, e.want) << e.series << "\n" << m;
  }
  EXPECT_GT(SampleValue(m, "quiz_assets_http_request_body_bytes_total{route=\"/quiz/putImages\"}"),
            0);
  // Two requests on two connections, both closed by now or about to be.
  EXPECT_LE(SampleValue(m, "quiz_assets_http_open_connections"), 3);

  const auto [status, report] = Promtool(m);
  EXPECT_EQ(status, 0) << report << "\n" << m;
}

TEST_F(AdminTest, HealthAndReadinessWithoutTokenAndNoTraceOnStandardOutput) {
  const Response health = Get(admin_, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  const Response ready = Get(admin_, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok");
  // The admin listener does not serve the upload route, just as the service port has no /metrics
  // of its own.
  EXPECT_EQ(Get(admin_, "/quiz/putImages").status, 404);
  // The route list and the notice are the service's alone.
  const std::string out = service_->Proc().Stdout();
  EXPECT_EQ(out.find("/metrics"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::to_string(admin_)), std::string::npos) << out;
}

// HEAD answers each admin path with GET's status and head, Content-Length included, and
// no body: the next answer on the connection starts right after the head.
TEST_F(AdminTest, HeadAnswersAsGetWithoutABody) {
  for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
    SCOPED_TRACE(path);
    const Response get = Get(admin_, path);
    testlib::HttpClient client(static_cast<std::uint16_t>(admin_));
    ASSERT_TRUE(client.Send(testlib::BuildRequest("HEAD", path) +
                            testlib::BuildRequest("GET", "/healthz")));
    const auto head = client.ReadResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, get.status);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->Header("Content-Type"), get.Header("content-type"));
    // The exposition changes between two scrapes; the other two answers do not.
    if (std::string_view(path) != "/metrics")
      EXPECT_EQ(head->Header("Content-Length"), std::to_string(get.body.size()));
    else
      EXPECT_GT(std::stoul(head->Header("Content-Length").value_or("0")), 0u);
    const auto next = client.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "ok");
  }
}

TEST_F(AdminTest, ReadinessFailsFromTheMomentShutdownBegins) {
  // A request whose body is still coming keeps the shutdown waiting.
  const int held = testlib::ConnectLoopback(service_->Port());
  ASSERT_GE(held, 0);
  // The head promises 100 bytes, but only one follows the blank line, the final 0, so the request
  // stays unfinished.
  const std::string head =
      "PUT /quiz/putImages HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0";
  ASSERT_EQ(::write(held, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Seeing 200 before the signal shows that the 503 below comes from the shutdown and not from a
  // service that was never ready.
  ASSERT_TRUE(testlib::WaitFor([&] { return Get(admin_, "/readyz").status == 200; }));

  service_->Proc().Signal(SIGTERM);
  Response ready;
  // The signal is handled some time after it is sent, and until then the answer may still be 200,
  // so this polls.
  ASSERT_TRUE(testlib::WaitFor([&] {
    ready = Get(admin_, "/readyz");
    return ready.status == 503;
  }));
  EXPECT_EQ(ready.body, "shutting down");
  // Only readiness changes: the process still counts as healthy while it waits for open requests.
  EXPECT_EQ(Get(admin_, "/healthz").status, 200);

  ::close(held);
  // With the held connection closed, nothing keeps the shutdown waiting, and it must end with
  // status 0 within the limit.
  EXPECT_EQ(service_->Proc().Wait(15s), 0) << service_->Proc().Stderr();
}

TEST_F(ServiceTest, AdminAddressThatCannotBeBoundStopsTheService) {
  const testlib::RefusingPort taken;
  ServiceOptions o = Options(s3_);
  o.extraEnv["ADMIN_HTTP_URL"] = "127.0.0.1:" + std::to_string(taken.Port());
  Service s(o);
  EXPECT_EQ(s.Proc().Wait(15s), 1);
  const std::string err = s.Proc().Stderr();
  // Both records of the failure say which listener it was.
  EXPECT_NE(err.find("Failed to start server\t{\"error\": \"failed to listen: admin listener: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("HTTP server startup error\t{\"error\": \"failed to listen: admin listener: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("App exited with error"), std::string::npos) << err;
}

}  // namespace
}  // namespace e2e
