// What the server counts, over real sockets: every answer by route, method and status,
// the framework's own refusals included, body bytes, and the open connections.

#include "metrics/registry.hpp"
#include "test_server.hpp"
#include "testlib/http_client.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>

namespace {

using http_test::TestServer;

double Scraped(const std::string& exposition, const std::string& series) {
  const auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + series.size() + 2));
}

std::string Requests(const char* route, const char* method, const char* code) {
  return std::string("quiz_assets_http_requests_total{route=\"") + route + "\",method=\"" + method +
         "\",code=\"" + code + "\"}";
}

TEST(ServerMetrics, EveryAnswerIsCountedOnceUnderItsRouteMethodAndStatus) {
  auto registry = std::make_shared<metrics::Registry>(core::Loops());
  TestServer server(TestServer::DefaultOptions(), {}, registry);
  struct Case {
    std::string request;
    std::string series;
  };
  const Case cases[] = {
      {testlib::BuildRequest("GET", "/t/hello"), Requests("/t/hello", "GET", "200")},
      {testlib::BuildRequest("GET", "/T/Hello/"), Requests("/t/hello", "GET", "200")},
      {testlib::BuildRequest("POST", "/t/hello"), Requests("/t/hello", "POST", "405")},
      {testlib::BuildRequest("GET", "/t/hello", {{"X-Deny", "1"}}),
       Requests("/t/hello", "GET", "401")},
      {testlib::BuildRequest("GET", "/t/none"), Requests("other", "GET", "404")},
      {testlib::BuildRequest("get", "/t/hello"), Requests("/t/hello", "other", "400")},
      {testlib::BuildRequest("GET", "/t/status?418"), Requests("/t/status", "GET", "other")},
      {"PUT /t/form HTTP/1.1\r\nHost: x\r\nContent-Length: 73400321\r\n\r\n",
       Requests("/t/form", "PUT", "413")},
      {"GET /t/hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       Requests("other", "other", "431")},
      {"PUT /t/form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       Requests("/t/form", "PUT", "400")},
  };
  std::map<std::string, int> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(testlib::Exchange(server.Port(), c.request)) << c.series;
    ++want[c.series];
  }
  // The tally is written once the answer is out; the connections close after it.
  const auto open = [&] {
    return Scraped(registry->Exposition(), "quiz_assets_http_open_connections");
  };
  ASSERT_TRUE(testlib::WaitFor([&] { return open() == 0; })) << registry->Exposition();

  const std::string scrape = registry->Exposition();
  for (const auto& [series, n] : want) EXPECT_EQ(Scraped(scrape, series), n) << series << scrape;
  // Durations by route and status: series that observed nothing are left out.
  for (const auto& [code, n] : {std::pair{"200", 2}, {"405", 1}, {"401", 1}, {"400", 1}})
    EXPECT_EQ(Scraped(scrape, std::string("quiz_assets_http_request_duration_seconds_count{route="
                                          "\"/t/hello\",code=\"") +
                                  code + "\"}"),
              n)
        << code << scrape;
  EXPECT_EQ(Scraped(scrape,
                    "quiz_assets_http_request_duration_seconds_count{route="
                    "\"/t/status\",code=\"other\"}"),
            1);
  EXPECT_EQ(scrape.find("quiz_assets_http_request_duration_seconds_count{route=\"/t/hello\",code="
                        "\"503\"}"),
            std::string::npos);
  // Of the two bodies to /t/form only the chunked one was read in full: its five bytes as
  // sent; the one refused for its declared length counts nothing.
  EXPECT_EQ(Scraped(scrape, "quiz_assets_http_request_body_bytes_total{route=\"/t/form\"}"), 5);
}

}  // namespace
