// The built service as a process: its route list, its answers on a raw socket, and how
// it ends on signals, on bad configuration and when it cannot listen.
#include "testlib/process.hpp"
#include "testlib/descriptors.hpp"
#include "testlib/service_process.hpp"
#include "testlib/wait.hpp"
#include "token_maker.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

using namespace std::chrono_literals;

// A fresh folder removed with the test.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/quiz-assets-app-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The service listens on a port the system picks; WaitServing reads it from its notice.
std::map<std::string, std::string> ServiceEnv(bool prodLog, int port = 0) {
  std::map<std::string, std::string> env = {
      {"S3_SECRET_KEY", "test-secret"},
      {"CLIENT_HTTP_URL", "127.0.0.1:" + std::to_string(port)},
      {"IS_PROD_LOG", prodLog ? "true" : "false"},
  };
  // Once the wiring reaches the real servers, the service needs the test ones.
  for (auto [from, to] : {std::pair{"QUIZ_TEST_POSTGRES_URL", "POSTGRES_URL"},
                          std::pair{"QUIZ_TEST_S3_ENDPOINT", "S3_ENDPOINT"},
                          std::pair{"QUIZ_TEST_S3_ACCESS_KEY", "S3_ACCESS_KEY"},
                          std::pair{"QUIZ_TEST_S3_SECRET_KEY", "S3_SECRET_KEY"}}) {
    if (const char* v = std::getenv(from)) env[to] = v;
  }
  return env;
}

class Service : public testlib::ServiceProcess {
 public:
  explicit Service(std::map<std::string, std::string> env)
      : ServiceProcess(testlib::ServiceProcessOptions{std::move(env)}) {}

  // Waits until it serves; the port it listens on, or 0.
  int WaitServing() {
    EXPECT_TRUE(WaitReady(10s)) << Proc().Stdout() << Proc().Stderr();
    return Port();
  }

  // Waits until the shutdown has closed the listener (seen without connecting to it).
  bool WaitListenerClosed(int port) {
    return testlib::WaitFor([port] { return !testlib::HasLoopbackListener(port); });
  }

  std::string LastStderrLine() {
    auto lines = testlib::SplitLines(Proc().Stderr());
    return lines.empty() ? "" : lines.back();
  }
};

// The heading, then the middleware's nine "METHOD /" lines in the fixed method order,
// with the quiz controller's two routes after "PUT /"; no other line is accepted.
void ExpectRouteList(const std::string& out) {
  auto lines = testlib::SplitLines(out);
  auto heading = std::find(lines.begin(), lines.end(), "Registered routes:");
  ASSERT_NE(heading, lines.end()) << out;
  std::regex route(R"((GET|HEAD|POST|PUT|DELETE|CONNECT|OPTIONS|TRACE|PATCH) /.*)");
  std::vector<std::string> routes;
  for (auto it = heading + 1; it != lines.end(); ++it)
    if (std::regex_match(*it, route)) routes.push_back(*it);
  const std::vector<std::string> want = {"GET /",
                                         "HEAD /",
                                         "POST /",
                                         "PUT /",
                                         "PUT /quiz/customization",
                                         "PUT /quiz/putImages",
                                         "DELETE /",
                                         "CONNECT /",
                                         "OPTIONS /",
                                         "TRACE /",
                                         "PATCH /"};
  EXPECT_EQ(routes, want) << out;
}

// One request on a fresh connection; everything the server sends until it closes.
std::string RoundTrip(int port, const std::string& request) {
  int fd = testlib::ConnectLoopback(port);
  if (fd < 0) return "";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
  }
  close(fd);
  return reply;
}

// A token the service accepts for account-1 for the next ten minutes.
std::string AccountToken(EVP_PKEY* key) {
  return auth::testing::MakeToken(
      key, "RS256", R"({"id":"account-1","exp":)" + std::to_string(time(nullptr) + 600) + "}");
}

struct SignalCase {
  const char* name;
  int sig;
  bool prodLog;
};
void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignal, ListsRoutesThenStopsInOrder) {
  const auto& c = GetParam();
  Service svc(ServiceEnv(c.prodLog));
  const int port = svc.WaitServing();
  ASSERT_NE(port, 0);
  ExpectRouteList(svc.Proc().Stdout());

  svc.Proc().Signal(c.sig);
  ASSERT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
  std::string last = svc.LastStderrLine();
  if (c.prodLog) {
    boost::system::error_code ec;
    auto v = boost::json::parse(last, ec);
    ASSERT_FALSE(ec) << last;
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("level").as_string(), "info");
    EXPECT_EQ(o.at("msg").as_string(), "Application has stopped");
    EXPECT_TRUE(std::regex_match(std::string(o.at("caller").as_string()),
                                 std::regex(R"(app/\w+\.cpp:\d+)")));
    EXPECT_FALSE(o.contains("stacktrace"));
  } else {
    EXPECT_TRUE(std::regex_match(
        last, std::regex(R"(\S+\tINFO\tapp/\w+\.cpp:\d+\tApplication has stopped)")))
        << last;
  }
  EXPECT_FALSE(testlib::HasLoopbackListener(port));
}

INSTANTIATE_TEST_SUITE_P(App, StopSignal,
                         ::testing::Values(SignalCase{"SigtermProductionLog", SIGTERM, true},
                                           SignalCase{"SigintDevelopmentLog", SIGINT, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(App, LaterSignalsDoNotCutTheShutdownShort) {
  Service svc(ServiceEnv(false));
  const int port = svc.WaitServing();
  ASSERT_NE(port, 0);
  // A connection that has not begun a request keeps the shutdown busy for a while, once
  // the server has accepted it (until then it waits in the listener's queue).
  const int sockets = testlib::SocketCount(svc.Proc().Pid());
  int idle = testlib::ConnectLoopback(port);
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(testlib::WaitFor([&] { return testlib::SocketCount(svc.Proc().Pid()) > sockets; }));

  svc.Proc().Signal(SIGINT);
  // The later signals come while the shutdown runs.
  EXPECT_TRUE(svc.WaitListenerClosed(port));
  svc.Proc().Signal(SIGINT);
  svc.Proc().Signal(SIGTERM);
  auto status = svc.Proc().Wait(15s);
  close(idle);
  ASSERT_EQ(status, 0) << svc.Proc().Stderr();
  EXPECT_NE(svc.LastStderrLine().find("\tApplication has stopped"), std::string::npos)
      << svc.Proc().Stderr();
}

TEST(App, BadSettingsFailBeforeAnythingStarts) {
  struct Case {
    const char* key;
    const char* value;
    const char* failure;  // after "Failed to load config env: "
  };
  const std::vector<Case> cases = {
      {"IS_PROD_LOG", "yes", R"(parse error on field "LoggerProdMode" of type "bool": .*"yes".*)"},
      {"CORS_ALLOWED_ORIGINS", "https://editor.example/",
       R"(malformed origin list in "CORS_ALLOWED_ORIGINS": "https://editor\.example/" .*)"},
      {"HTTP_HEADER_TIMEOUT", "60",
       R"(parse error on field "HTTPHeaderTimeout" \(HTTP_HEADER_TIMEOUT\) of type "duration": .*"60".*)"},
      {"HTTP_IDLE_TIMEOUT", "-5s",
       R"(parse error on field "HTTPIdleTimeout" \(HTTP_IDLE_TIMEOUT\) of type "duration": .*"-5s".*)"},
      {"HTTP_DRAIN_PERIOD", "5",
       R"(parse error on field "HTTPDrainPeriod" \(HTTP_DRAIN_PERIOD\) of type "duration": .*"5".*)"},
      {"S3_STALL_TIMEOUT", "15",
       R"(parse error on field "S3StallTimeout" \(S3_STALL_TIMEOUT\) of type "duration": .*"15".*)"},
      {"S3_OBJECT_TIMEOUT", "2 m",
       R"(parse error on field "S3ObjectTimeout" \(S3_OBJECT_TIMEOUT\) of type "duration": .*"2 m".*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto env = ServiceEnv(false);
    env[c.key] = c.value;
    Service svc(env);
    ASSERT_EQ(svc.Proc().Wait(10s), 1);
    EXPECT_TRUE(std::regex_match(
        svc.LastStderrLine(),
        std::regex(std::string(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to load config env: )") +
                   c.failure)))
        << svc.Proc().Stderr();
    EXPECT_EQ(svc.Proc().Stdout(), "");  // no notice: it never listened
  }
}

// Clients that never finish a request hold no orderly stop: silent connections and
// connections with one byte of a head are closed in the shutdown's grace, and the process
// ends with status 0 well inside its deadline.
TEST(App, StopWithSilentAndHalfHeadConnectionsSucceeds) {
  Service svc(ServiceEnv(false));
  const int port = svc.WaitServing();
  ASSERT_NE(port, 0);
  const int sockets = testlib::SocketCount(svc.Proc().Pid());
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    const int fd = testlib::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) ASSERT_EQ(write(fd, "P", 1), 1);
    fds.push_back(fd);
  }
  EXPECT_TRUE(
      testlib::WaitFor([&] { return testlib::SocketCount(svc.Proc().Pid()) >= sockets + 200; }));
  svc.Proc().Signal(SIGTERM);
  const auto status = svc.Proc().Wait(15s);
  for (int fd : fds) close(fd);
  ASSERT_EQ(status, 0) << svc.Proc().Stderr();
  EXPECT_NE(svc.LastStderrLine().find("\tApplication has stopped"), std::string::npos)
      << svc.Proc().Stderr();
}

// A head that trickles in is cut off at HTTP_HEADER_TIMEOUT while others are served.
TEST(App, SlowHeadIsClosedAtTheHeaderLimit) {
  auto env = ServiceEnv(false);
  env["HTTP_HEADER_TIMEOUT"] = "1s";
  Service svc(env);
  const int port = svc.WaitServing();
  ASSERT_NE(port, 0);
  const int slow = testlib::ConnectLoopback(port);
  ASSERT_GE(slow, 0);
  timeval tv{10, 0};
  setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(write(slow, "P", 1), 1);
  const std::string other = RoundTrip(port,
                                      "PUT /quiz/putImages HTTP/1.1\r\nHost: t\r\n"
                                      "Connection: close\r\n\r\n");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 401 ")) << other;
  char buf[64];
  EXPECT_EQ(read(slow, buf, sizeof buf), 0);  // closed by the service, not by the timeout
  close(slow);
  svc.Proc().Signal(SIGTERM);
  EXPECT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
}

// Allowing an origin changes no route: the same list, and a preflight of an upload route
// answered by the binary itself; other origins get what any tokenless OPTIONS gets.
TEST(App, AllowedOriginListsTheSameRoutesAndAnswersItsPreflight) {
  auto env = ServiceEnv(false);
  env["CORS_ALLOWED_ORIGINS"] = "http://127.0.0.1:5555";
  Service svc(env);
  const int port = svc.WaitServing();
  ExpectRouteList(svc.Proc().Stdout());

  const auto preflight = [&](const std::string& origin) {
    return RoundTrip(port, "OPTIONS /quiz/putImages HTTP/1.1\r\nHost: t\r\nOrigin: " + origin +
                               "\r\nAccess-Control-Request-Method: PUT\r\n"
                               "Access-Control-Request-Headers: authorization\r\n"
                               "Connection: close\r\n\r\n");
  };
  const std::string allowed = preflight("http://127.0.0.1:5555");
  EXPECT_TRUE(allowed.starts_with("HTTP/1.1 204 ")) << allowed;
  EXPECT_NE(allowed.find("\r\nAccess-Control-Allow-Origin: http://127.0.0.1:5555\r\n"),
            std::string::npos)
      << allowed;
  EXPECT_NE(allowed.find("\r\nAccess-Control-Allow-Methods: PUT\r\n"), std::string::npos)
      << allowed;

  const std::string other = preflight("http://127.0.0.1:6666");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 401 ")) << other;
  EXPECT_TRUE(other.ends_with("no JWT found")) << other;
  EXPECT_EQ(other.find("Access-Control-"), std::string::npos) << other;

  svc.Proc().Signal(SIGTERM);
  EXPECT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
}

TEST(App, ListenAddressInUseStopsInOrderAndFails) {
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  Service svc(ServiceEnv(false, port));
  auto status = svc.Proc().Wait(15s);
  close(taken);
  ASSERT_EQ(status, 1) << svc.Proc().Stderr();
  std::string err = svc.Proc().Stderr();
  auto failed = err.find("\tERROR\t");
  auto start = err.find("\tFailed to start server\t{\"error\": \"failed to listen: ");
  auto task = err.find("\tHTTP server startup error\t{\"error\": \"failed to listen: ");
  auto stopped = err.find("\tINFO\t");
  ASSERT_NE(failed, std::string::npos) << err;
  ASSERT_NE(start, std::string::npos) << err;
  ASSERT_NE(task, std::string::npos) << err;
  ASSERT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(start, task);
  EXPECT_LT(task, stopped);
  EXPECT_NE(err.find("Application has stopped", stopped), std::string::npos);
  EXPECT_TRUE(std::regex_search(svc.LastStderrLine(),
                                std::regex(R"(^\S+ \S+ App exited with error failed to listen: )")))
      << err;
}

TEST(App, AnswersOnARawSocket) {
  auto key = auth::testing::GenerateRsaKey();
  auto env = ServiceEnv(false);
  env["PUBLIC_ACCESS_SECRET_KEY"] = auth::testing::SpkiPem(key.get());
  Service svc(env);
  const int port = svc.WaitServing();
  ASSERT_NE(port, 0);
  const std::string token = AccountToken(key.get());

  std::string notFound =
      RoundTrip(port, "GET /no/such?x=1 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
                          "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(notFound.starts_with("HTTP/1.1 404 ")) << notFound;
  EXPECT_TRUE(notFound.ends_with("\r\n\r\nCannot GET /no/such")) << notFound;

  std::string badMethod = RoundTrip(port, "put / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(badMethod.starts_with("HTTP/1.1 400 ")) << badMethod;
  EXPECT_TRUE(badMethod.ends_with("Invalid http method")) << badMethod;

  svc.Proc().Signal(SIGTERM);
  EXPECT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
}

// A request whose body is still arriving when SIGTERM comes is served to its end: the
// answer reaches the client, the process then stops in order with status 0, and the
// temporary file its upload spilled into is gone.
TEST(App, RequestRunningAtShutdownFinishesAndLeavesNoTemporaryFile) {
  auto key = auth::testing::GenerateRsaKey();
  TempDir tmp;
  auto env = ServiceEnv(false);
  env["PUBLIC_ACCESS_SECRET_KEY"] = auth::testing::SpkiPem(key.get());
  env["TMPDIR"] = tmp.path;
  Service svc(env);
  const int port = svc.WaitServing();
  ASSERT_NE(port, 0);
  const std::string token = AccountToken(key.get());

  // 20 MiB of file content: more than a request keeps in memory, so it spills to disk.
  const std::string boundary = "b0undary";
  std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"big.bin\"\r\n\r\n";
  body += std::string(20 << 20, 'x');
  body += "\r\n--" + boundary + "--\r\n";
  const std::string head = "PUT /no/such HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  int fd = testlib::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto sendAll = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  // SIGTERM comes once the upload has spilled into its temporary file (past the 16 MiB
  // kept in memory), and the rest of the body once the shutdown has closed the listener.
  const std::size_t first = 18 << 20;
  ASSERT_TRUE(sendAll(head));
  ASSERT_TRUE(sendAll(std::string_view(body).substr(0, first)));
  ASSERT_TRUE(testlib::WaitFor([&] {
    return testlib::HasOpenFileUnder(svc.Proc().Pid(), tmp.path);
  })) << "no temporary file";
  svc.Proc().Signal(SIGTERM);
  EXPECT_TRUE(svc.WaitListenerClosed(port));
  ASSERT_TRUE(sendAll(std::string_view(body).substr(first)));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  close(fd);

  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nCannot PUT /no/such")) << reply;
  ASSERT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
  EXPECT_NE(svc.LastStderrLine().find("\tApplication has stopped"), std::string::npos)
      << svc.Proc().Stderr();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
}

}  // namespace
