// A real Prometheus server scrapes the admin listener every second; what it stored is
// read back through its HTTP API. Skipped when the server binary is not installed.

#include "admin_support.hpp"
#include "e2e_fixture.hpp"
#include "testlib/http_client.hpp"
#include "testlib/process.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPrometheus[] = "/usr/bin/prometheus";

// Percent-encodes every byte but letters, digits and "-_.~", so that braces, quotes and "=" in a
// PromQL selector survive the query string. The loop variable is unsigned because a negative char
// would be a bad argument to isalnum and a bad index into kHex. For example '{' is 0x7B: 0x7B >> 4
// is 7 and 0x7B & 15 is 11, giving "%7B".
std::string QueryEscape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Owns one Prometheus process and the temporary directory with its configuration and data. The
// constructor blocks until the server reports ready or the attempts end; on failure port_ stays 0,
// so check Port() before calling Query().
class PrometheusServer {
 public:
  // Scrapes 127.0.0.1:`target` every second, with a data directory of its own.
  explicit PrometheusServer(int target) : dir_(MakeDir()) {
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // fully written before the server starts and reads it.
    std::ofstream(dir_ / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: quiz-assets\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << target << "']\n";
    // Another process can take the port between its being picked and the server binding it. Only
    // that failure is worth another port, up to five tries; after any other the loop stops and
    // Log() holds the reason.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = testlib::UnusedLoopbackPort();
      testlib::ProcessOptions p;
      p.binary = kPrometheus;
      p.workdir = dir_.string();
      p.args = {"--config.file=" + (dir_ / "prometheus.yml").string(),
                "--storage.tsdb.path=" + (dir_ / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(port)};
      proc_ = std::make_unique<testlib::Process>(p);
      if (proc_->WaitForStderr("Server is ready to receive web requests", 60s))
        port_ = port;
      else if (proc_->Stderr().find("address already in use") == std::string::npos)
        break;
    }
  }
  ~PrometheusServer() {
    // The process goes before its directory, so that the files are not removed while the server is
    // still using them.
    proc_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int Port() const { return port_; }
  std::string Log() { return proc_ ? proc_->Stderr() : std::string(); }

  // The value of an instant query that gives one sample; nothing when it gives none.
  std::optional<double> Query(const std::string& promql) {
    const Response res =
        SendRaw(port_, testlib::BuildRequest("GET", "/api/v1/query?query=" + QueryEscape(promql),
                                             {{"Connection", "close"}}));
    if (res.status != 200) return std::nullopt;
    boost::system::error_code ec;
    const auto doc = boost::json::parse(res.body, ec);
    if (ec) return std::nullopt;
    const auto& result = doc.at("data").at("result").as_array();
    // An empty result and one with several series both count as no answer, so a query has to
    // select or aggregate down to a single series.
    if (result.size() != 1) return std::nullopt;
    // A sample is a pair of time and value with the value as a JSON string: [1700000000.5,"3"]
    // gives 3.0.
    return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
  }

 private:
  static fs::path MakeDir() {
    char tmpl[] = "/tmp/quiz-prometheus.XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }
  fs::path dir_;
  std::unique_ptr<testlib::Process> proc_;
  int port_ = 0;
};

class PrometheusScrapeTest : public ServiceTest {
 protected:
  std::map<std::string, std::string> ExtraEnv() const override {
    // Port 0 lets the system choose; the test learns the port through WaitForAdminPort.
    return {{"ADMIN_HTTP_URL", "127.0.0.1:0"}};
  }
  void SetUp() override {
    // Checked before the base SetUp, since GTEST_SKIP returns from this function and no service is
    // then set up for a skipped test.
    if (!fs::exists(kPrometheus))
      GTEST_SKIP() << kPrometheus << " not installed (Debian's prometheus package)";
    ServiceTest::SetUp();
  }
};

TEST_F(PrometheusScrapeTest, TargetIsUpAndTheRequestCounterGrowsByTheRequestsSent) {
  const int admin = WaitForAdminPort(service_->Proc());
  ASSERT_NE(admin, 0) << service_->Proc().Stderr();
  PrometheusServer prom(admin);
  ASSERT_NE(prom.Port(), 0) << prom.Log();

  const std::string up = "up{job=\"quiz-assets\"}";
  // An empty optional is unequal to 1.0, so a query without a sample yet just keeps the wait
  // going.
  ASSERT_TRUE(testlib::WaitFor([&] { return prom.Query(up) == 1.0; }, 60s)) << prom.Log();
  const std::string sent = "sum(quiz_assets_http_requests_total{job=\"quiz-assets\"})";
  // Nothing was sent yet, so no series has been written at all.
  EXPECT_EQ(prom.Query(sent), std::nullopt);

  constexpr int kRequests = 3;
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(PutForm(service_->Port(), "/quiz/putImages", "bad token", {Quiz()}).status, 401);
  ASSERT_TRUE(testlib::WaitFor([&] { return prom.Query(sent) == double(kRequests); }, 60s))
      << prom.Query(sent).value_or(-1);
  // A later scrape still holds exactly that many: the scrapes themselves are not counted.
  const auto scraped = prom.Query("timestamp(" + up + ")");
  ASSERT_TRUE(scraped);
  ASSERT_TRUE(testlib::WaitFor(
      [&] { return prom.Query("timestamp(" + up + ")").value_or(0) > *scraped; }, 60s));
  EXPECT_EQ(prom.Query(sent), double(kRequests));
  // There is no sum here, so this also requires that all three requests fell into one series with
  // this route and code.
  EXPECT_EQ(prom.Query("quiz_assets_http_requests_total{route=\"/quiz/putImages\",code=\"401\"}"),
            double(kRequests));
}

}  // namespace
}  // namespace e2e
