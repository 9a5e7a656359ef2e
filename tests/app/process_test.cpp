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
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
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
      {"IS_PROD_LOG", "yes",
       R"(parse error on field "LoggerProdMode" of type "bool": IS_PROD_LOG: .*"yes".*)"},
      {"IS_PROD", "on", R"(parse error on field "IsProd" of type "bool": IS_PROD: .*"on".*)"},
      {"HTTP_FORM_MEMORY", "16MiB",
       R"(parse error on field "FormMemory" \(HTTP_FORM_MEMORY\) of type "uint64": .*"16MiB".*)"},
      {"CLIENT_HTTP_URL", "127.0.0.1:65536",
       R"(invalid CLIENT_HTTP_URL "127\.0\.0\.1:65536": port 65536 is not a number from 0 to 65535)"},
      {"CLIENT_HTTP_URL", "127.0.0.1:99999",
       R"(invalid CLIENT_HTTP_URL "127\.0\.0\.1:99999": port 99999 .*)"},
      {"CLIENT_HTTP_URL", "::1:1489", R"(invalid CLIENT_HTTP_URL "::1:1489": too many colons .*)"},
      {"ADMIN_HTTP_URL", "127.0.0.1:65536", R"(invalid ADMIN_HTTP_URL "127\.0\.0\.1:65536": .*)"},
      {"CORS_ALLOWED_HEADERS", "X-Editor Build",
       R"(malformed header list in "CORS_ALLOWED_HEADERS": "X-Editor Build" .*)"},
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
      {"UPLOAD_RATE_LIMIT", "60/0",
       R"(invalid UPLOAD_RATE_LIMIT "60/0": want uploads per minute.*)"},
      {"UPLOAD_RATE_LIMIT", "1.5",
       R"(invalid UPLOAD_RATE_LIMIT "1\.5": want uploads per minute.*)"},
      {"UPLOAD_RATE_LIMIT", "60/10/2", R"(invalid UPLOAD_RATE_LIMIT "60/10/2": .*)"},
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
  env["CORS_ALLOWED_HEADERS"] = "X-Editor-Build";
  Service svc(env);
  const int port = svc.WaitServing();
  ExpectRouteList(svc.Proc().Stdout());

  // What an editor sends that ties its uploads to the service's records, and a field
  // the operator allowed on top.
  const auto preflight = [&](const std::string& origin) {
    return RoundTrip(port, "OPTIONS /quiz/putImages HTTP/1.1\r\nHost: t\r\nOrigin: " + origin +
                               "\r\nAccess-Control-Request-Method: PUT\r\n"
                               "Access-Control-Request-Headers: authorization,traceparent,"
                               "x-editor-build,x-request-id\r\n"
                               "Connection: close\r\n\r\n");
  };
  const std::string allowed = preflight("http://127.0.0.1:5555");
  EXPECT_TRUE(allowed.starts_with("HTTP/1.1 204 ")) << allowed;
  EXPECT_NE(allowed.find("\r\nAccess-Control-Allow-Origin: http://127.0.0.1:5555\r\n"),
            std::string::npos)
      << allowed;
  EXPECT_NE(allowed.find("\r\nAccess-Control-Allow-Methods: PUT\r\n"), std::string::npos)
      << allowed;
  EXPECT_NE(allowed.find("\r\nAccess-Control-Allow-Headers: Authorization, Content-Type, "
                         "X-Request-Id, traceparent, X-Editor-Build\r\n"),
            std::string::npos)
      << allowed;
  // The upload itself (refused here, without a token): a page may read its request id and
  // when to try again.
  const std::string upload =
      RoundTrip(port,
                "PUT /quiz/putImages HTTP/1.1\r\nHost: t\r\nOrigin: http://127.0.0.1:5555\r\n"
                "X-Request-Id: editor-1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(upload.starts_with("HTTP/1.1 401 ")) << upload;
  EXPECT_NE(upload.find("\r\nAccess-Control-Expose-Headers: X-Request-Id, Retry-After\r\n"),
            std::string::npos)
      << upload;

  const std::string other = preflight("http://127.0.0.1:6666");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 401 ")) << other;
  EXPECT_TRUE(other.ends_with("no JWT found")) << other;
  EXPECT_EQ(other.find("Access-Control-"), std::string::npos) << other;

  svc.Proc().Signal(SIGTERM);
  EXPECT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
}

// Whether this machine can bind the IPv6 loopback address at all.
bool HasIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

// One request over IPv6 loopback; everything the server sends until it closes.
std::string RoundTripIPv6(int port, const std::string& request) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  std::string reply;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
    }
  }
  if (fd >= 0) close(fd);
  return reply;
}

// An IPv6 address in brackets is listened on as IPv6, the loopback and the any address
// alike; port 0 is the port the system picks, which the notice names.
TEST(App, ListensOnIPv6AndOnThePortTheSystemPicks) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  for (const char* host : {"[::1]", "[::]"}) {
    SCOPED_TRACE(host);
    auto env = ServiceEnv(false);
    env["CLIENT_HTTP_URL"] = std::string(host) + ":0";
    Service svc(env);
    const int port = svc.WaitServing();
    ASSERT_NE(port, 0);
    EXPECT_NE(svc.Proc().Stdout().find(std::string("listening on  ") + host + ":" +
                                       std::to_string(port) + "\n"),
              std::string::npos)
        << svc.Proc().Stdout();
    const std::string reply =
        RoundTripIPv6(port, "PUT /quiz/putImages HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
    svc.Proc().Signal(SIGTERM);
    EXPECT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
  }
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

// The datagram socket a service manager listens on for NOTIFY_SOCKET: a file in a fresh
// folder, or a name in the abstract namespace ("@name" in the variable).
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name;
    if (abstract) {
      name = "@quiz-assets-notify-" + std::to_string(getpid()) + "-" + std::to_string(fd_);
    } else {
      name = dir_.path + "/notify";
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (abstract) addr.sun_path[0] = '\0';
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    address_ = name;
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Address() const { return address_; }
  // The next datagram; "" when none came within `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[256];
    const auto n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  TempDir dir_;
  int fd_ = -1;
  bool bound_ = false;
  std::string address_;
};

struct NotifyCase {
  const char* name;
  bool abstract;
  bool drains;  // HTTP_DRAIN_PERIOD set: STOPPING=1 comes at the signal, before the period
};
void PrintTo(const NotifyCase& c, std::ostream* os) {
  *os << c.name;
}

class ServiceManagerNotices : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(ServiceManagerNotices, ReadyOnceBothListenersAreBoundStoppingAtTheSignal) {
  const auto& c = GetParam();
  NotifySocket manager(c.abstract);
  ASSERT_TRUE(manager.Bound()) << manager.Address();
  // Ports known beforehand, so that the moment READY=1 arrives both can be looked at.
  const int port = testlib::UnusedLoopbackPort();
  int adminPort = testlib::UnusedLoopbackPort();
  while (adminPort == port) adminPort = testlib::UnusedLoopbackPort();
  auto env = ServiceEnv(false, port);
  env["ADMIN_HTTP_URL"] = "127.0.0.1:" + std::to_string(adminPort);
  env["NOTIFY_SOCKET"] = manager.Address();
  if (c.drains) env["HTTP_DRAIN_PERIOD"] = "1m";
  Service svc(env);

  ASSERT_EQ(manager.Next(15s), "READY=1") << svc.Proc().Stderr();
  EXPECT_TRUE(testlib::HasLoopbackListener(port));
  EXPECT_TRUE(testlib::HasLoopbackListener(adminPort));
  EXPECT_EQ(svc.WaitServing(), port);
  EXPECT_EQ(manager.Next(100ms), "");  // nothing more while it serves

  svc.Proc().Signal(SIGTERM);
  ASSERT_EQ(manager.Next(10s), "STOPPING=1") << svc.Proc().Stderr();
  if (c.drains) {
    // Told at the signal: the period has only begun, and the listener is still open.
    EXPECT_TRUE(svc.Proc().Running());
    EXPECT_TRUE(testlib::HasLoopbackListener(port));
    svc.Proc().Signal(SIGTERM);  // ends the period
  }
  EXPECT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
  EXPECT_EQ(manager.Next(100ms), "");
  EXPECT_EQ(svc.Proc().Stderr().find("notification failed"), std::string::npos)
      << svc.Proc().Stderr();
}

INSTANTIATE_TEST_SUITE_P(App, ServiceManagerNotices,
                         ::testing::Values(NotifyCase{"FileSystemSocket", false, false},
                                           NotifyCase{"AbstractSocketWithDrainPeriod", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service manager that is not there costs a warning, never the service.
TEST(App, UnreachableNotifySocketIsLoggedAndIgnored) {
  TempDir dir;
  auto env = ServiceEnv(false);
  env["NOTIFY_SOCKET"] = dir.path + "/nobody-listens";
  Service svc(env);
  ASSERT_NE(svc.WaitServing(), 0);
  EXPECT_TRUE(svc.Proc().WaitForStderr("Service manager notification failed", 5s))
      << svc.Proc().Stderr();
  svc.Proc().Signal(SIGTERM);
  EXPECT_EQ(svc.Proc().Wait(15s), 0) << svc.Proc().Stderr();
  const std::string err = svc.Proc().Stderr();
  EXPECT_NE(err.find("\"state\": \"READY=1\""), std::string::npos) << err;
  EXPECT_NE(err.find("\"state\": \"STOPPING=1\""), std::string::npos) << err;
  EXPECT_NE(svc.LastStderrLine().find("\tApplication has stopped"), std::string::npos) << err;
}

}  // namespace
