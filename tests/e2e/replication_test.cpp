// The service over PostgreSQL servers of the test's own that fail as replicated ones do:
// a primary stopped and its streaming standby promoted, a standby preferred for reads, a
// first host that accepts connections and never answers, and a server frozen whole
// (SIGSTOP) under the lookup deadline.

#include "answers_across.hpp"
#include "e2e_fixture.hpp"
#include "private_postgres.hpp"
#include "testlib/wait.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace e2e {
namespace {

using std::chrono::seconds;

constexpr char kLookupPrefix[] = "not exists quiz id provided ";
constexpr char kBoundary[] = "replicationBoundary7";
constexpr int kConnectTimeout = 2;  // seconds, named in the connection strings
constexpr int kLookupTimeout = 5;   // seconds, the service's default POSTGRES_LOOKUP_TIMEOUT

// A loopback port whose listener never accepts: the kernel completes each connection
// and takes what the client sends, and no answer ever comes, as from a host whose
// server hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 64) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A primary of the test's own with one quiz of the fixture's account; a standby of it
// for the tests that ask for one.
class ReplicationTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    primary_ = std::make_unique<PrivatePostgres>();
    ASSERT_TRUE(primary_->Ok()) << primary_->Why();
    QuizRows rows(primary_->Url());
    ASSERT_TRUE(rows.Ok());
    quiz_ = rows.Insert(account_).first;
  }
  void TearDown() override {
    pgService_.reset();
    standby_.reset();
    primary_.reset();
  }

  /// Starts the standby and waits until the quiz has reached it.
  void StartStandby() {
    standby_ = PrivatePostgres::StandbyOf(*primary_);
    ASSERT_TRUE(standby_->Ok()) << standby_->Why();
    const std::string hasQuiz = "SELECT count(*) FROM quiz WHERE id = " + std::to_string(quiz_);
    ASSERT_TRUE(testlib::WaitFor([&] { return standby_->Query(hasQuiz) == "1"; }));
  }
  /// "host=127.0.0.1,127.0.0.1 port=P,Q ..." over the given ports, in order.
  static std::string HostList(const std::vector<int>& ports, const std::string& rest) {
    std::string hosts, list;
    for (int p : ports) {
      hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1");
      list += (list.empty() ? "" : ",") + std::to_string(p);
    }
    return "host=" + hosts + " port=" + list + " user=tolva dbname=tolva sslmode=disable" +
           " connect_timeout=" + std::to_string(kConnectTimeout) + " " + rest;
  }
  void StartService(const std::string& url, std::map<std::string, std::string> env = {}) {
    ServiceOptions o = Options(s3_);
    o.postgresUrl = url;
    for (auto& [k, v] : env) o.extraEnv[k] = v;
    pgService_ = std::make_unique<Service>(o);
    ASSERT_TRUE(pgService_->WaitReady()) << pgService_->Proc().Stderr();
  }

  /// A quiz-only upload: one lookup, "{}" once the quiz is found. The client's patience
  /// `limit` is the bound the answer must come within.
  Response Lookup(seconds limit = seconds(kConnectTimeout + 3)) {
    RequestOptions o;
    o.path = "/quiz/putImages";
    o.token = token_;
    o.body = MultipartBody(kBoundary, {{"quiz", std::nullopt, std::to_string(quiz_)}});
    o.contentType = std::string("multipart/form-data; boundary=") + kBoundary;
    return SendRaw(pgService_->Port(), BuildRequest(o), limit);
  }
  std::vector<Response> Lookups(int n, seconds limit = seconds(kConnectTimeout + 3)) {
    std::vector<Response> out(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { out[i] = Lookup(limit); });
    for (auto& t : threads) t.join();
    return out;
  }
  static void ExpectFailedLookup(const Response& r) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Header("retry-after"), "1");
    EXPECT_TRUE(r.body.starts_with(kLookupPrefix)) << r.body;
  }
  /// Server connections of the service (named by its application_name) on `server`.
  static std::string Backends(PrivatePostgres& server, const std::string& app) {
    return server
        .Query("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'")
        .value_or("query failed");
  }

  std::unique_ptr<PrivatePostgres> primary_, standby_;
  std::unique_ptr<Service> pgService_;
  std::int64_t quiz_ = 0;
};

TEST_F(ReplicationTest, ReadWriteServesOnAfterThePrimaryStopsAndTheStandbyIsPromoted) {
  ASSERT_NO_FATAL_FAILURE(StartStandby());
  ASSERT_NO_FATAL_FAILURE(StartService(HostList(
      {primary_->Port(), standby_->Port()}, "target_session_attrs=read-write pool_max_conns=3")));
  for (const auto& r : Lookups(6)) ASSERT_EQ(r.status, 200) << r.body;

  // Clients looking up all along; the switch happens under them. Only lookups begun
  // before the standby took over may fail, and then as a failed lookup; every one begun
  // after it succeeds, so no connection to the stopped primary is handed out.
  bool stopped = false, promoted = false;
  // A lookup caught by the switch may wait out its whole deadline before its 503: the
  // client's patience must outlast it, or a slow switch reads as no answer at all.
  const auto seen = AnswersAcross(
      4, 4, [&] { return Lookup(seconds(kLookupTimeout + 3)); },
      [&] {
        stopped = primary_->Stop();
        promoted = standby_->Promote();
      });
  ASSERT_TRUE(stopped && promoted) << primary_->Why() << standby_->Why();
  for (const auto& s : seen) {
    if (s.begunAfterEvent) {
      EXPECT_EQ(s.answer.status, 200) << s.answer.body;
    } else if (s.answer.status != 200) {
      ExpectFailedLookup(s.answer);
    }
  }
  for (const auto& r : Lookups(6)) EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(ReplicationTest, PreferStandbySendsLookupsToTheStandby) {
  ASSERT_NO_FATAL_FAILURE(StartStandby());
  const std::string app = "quiz-e2e-prefer-standby-" + std::to_string(::getpid());
  // The primary is listed first: preferring the standby must pass it by.
  ASSERT_NO_FATAL_FAILURE(StartService(HostList({primary_->Port(), standby_->Port()},
                                                "target_session_attrs=prefer-standby "
                                                "application_name=" +
                                                    app)));
  for (const auto& r : Lookups(4)) ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(Backends(*standby_, app), "0");
  EXPECT_EQ(Backends(*primary_, app), "0");

  // With the standby gone, the second pass takes the primary.
  ASSERT_TRUE(standby_->Stop()) << standby_->Why();
  std::vector<Response> answers;
  ASSERT_TRUE(testlib::WaitFor([&] {
    // The connections to the stopped standby fail once each, as lookups in flight.
    const Response r = Lookup();
    if (r.status != 200) ExpectFailedLookup(r);
    return r.status == 200;
  }));
  EXPECT_NE(Backends(*primary_, app), "0");
}

TEST_F(ReplicationTest, FirstHostThatNeverAnswersCostsOneConnectTimeoutNotTheStart) {
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  // The start-up ping tries the silent host for one connect_timeout, then the primary.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(
      StartService(HostList({silent.Port(), primary_->Port()}, "pool_max_conns=4")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(kConnectTimeout));

  // Lookups that need new connections each pass the silent host first, and are answered
  // within the client's patience of one connect_timeout and a little.
  for (const auto& r : Lookups(4)) EXPECT_EQ(r.status, 200) << r.body;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Lookup().status, 200);
}

TEST_F(ReplicationTest, FrozenServerLookupsFailWithinTheDeadlineAndRecoverAfterTheThaw) {
  ASSERT_NO_FATAL_FAILURE(
      StartService(primary_->Url() + " pool_max_conns=2", {{"POSTGRES_LOOKUP_TIMEOUT", "1s"}}));
  ASSERT_EQ(Lookup().status, 200);  // a connection idle in the pool

  ASSERT_TRUE(primary_->Freeze());
  // More lookups than connections: some wait for one, some open one to the frozen server;
  // each is answered by its deadline, with a second of slack for the client.
  for (const auto& r : Lookups(4, seconds(2))) {
    ExpectFailedLookup(r);
    EXPECT_NE(r.body.find("no answer within 1s"), std::string::npos) << r.body;
  }
  ASSERT_TRUE(primary_->Thaw());
  for (const auto& r : Lookups(4)) EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace e2e
