// The running service while what it stands on fails under it: the object store killed or
// busy, PostgreSQL restarted or gone, clients that vanish in the middle of their bodies,
// a stop signal during uploads, a full temporary folder. Whatever a test stops or breaks
// is a server of its own (or a proxy in front of the shared one), so the tests run side
// by side with the rest of the suite.

#include "admin_support.hpp"
#include "answers_across.hpp"
#include "e2e_fixture.hpp"
#include "fault_proxy.hpp"
#include "private_postgres.hpp"
#include "private_store.hpp"
#include "testlib/descriptors.hpp"
#include "testlib/http_client.hpp"
#include "testlib/wait.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace e2e {
namespace {

using std::chrono::seconds;
using storage_test::Action;
using storage_test::FaultProxy;
using storage_test::SeenRequest;

constexpr char kImages[] = "/quiz/putImages";
constexpr char kLookupPrefix[] = "not exists quiz id provided ";
constexpr char kBoundary[] = "faultBoundary42";

std::string ImagesOf(const std::string& qid) {
  return "tolvaimages/" + qid + "/";
}

/// `n` calls of `call` at once, each on a thread of its own; their results in call order.
template <typename T>
std::vector<T> Concurrently(int n, const std::function<T(int)>& call) {
  std::vector<T> out(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { out[i] = call(i); });
  for (auto& t : threads) t.join();
  return out;
}

/// The multipart PUT of `parts`, before it is framed into bytes.
RequestOptions FormPut(const std::string& token, const std::vector<Part>& parts) {
  RequestOptions o;
  o.path = kImages;
  o.token = token;
  o.body = MultipartBody(kBoundary, parts);
  o.contentType = std::string("multipart/form-data; boundary=") + kBoundary;
  return o;
}
/// The complete request as bytes, for tests that send only some of them.
std::string FormRequest(const std::string& token, const std::vector<Part>& parts) {
  return BuildRequest(FormPut(token, parts));
}

// Files the store writes for the parts of multipart uploads not complete yet (one per
// part, named by its number), and for objects it has finished (an object's metadata,
// written after its content).
bool IsPartFile(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}
bool IsObjectMetadata(const std::string& name) {
  return name.ends_with("._S3rver_metadata.json");
}

// A folder of its own for the service's temporary files, so that the files it holds
// there can be told from anyone else's.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quiz-e2e-tmpdir.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  bool Empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

TEST_F(ServiceTest, StoreKilledDuringAMultipartUploadAnswers500AndLeavesNoObject) {
  auto store = std::make_unique<PrivateStore>();
  ASSERT_TRUE(store->Ok()) << store->Why();
  TempDir tmp;
  ServiceOptions o = Options(store->Endpoint());
  o.extraEnv["TMPDIR"] = tmp.Path();
  auto service = std::make_unique<Service>(o);
  ASSERT_TRUE(service->WaitReady()) << service->Proc().Stderr();

  // 40 MiB: three parts, all in flight at once.
  const std::string content = Binary(40u << 20, 5);
  Response answer;
  std::thread client([&] {
    answer = PutForm(service->Port(), kImages, token_, {Quiz(), {"image", "big.bin", content}});
  });
  EXPECT_TRUE(
      testlib::WaitFor([&] { return FilesUnder(store->BucketDir(), IsPartFile) > 0; }, seconds(60)))
      << "no part reached the store";
  store->Proc().Signal(SIGKILL);
  ASSERT_TRUE(store->Proc().Wait(seconds(10)).has_value());
  client.join();

  ASSERT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.Header("content-type"), "application/json");
  const auto texts = AsArray(answer.body);
  ASSERT_EQ(texts.size(), 1u) << answer.body;
  EXPECT_FALSE(texts[0].empty());
  // The form's temporary file (the content past its in-memory share) went with it.
  EXPECT_TRUE(testlib::WaitFor(
      [&] { return !testlib::HasOpenFileUnder(service->Proc().Pid(), tmp.Path()); }));

  // The store back over the same data, where the service still looks for it: no object
  // was made of the parts that had arrived, and the same service process stores again.
  PrivateStore back(*store, store->Port());
  ASSERT_TRUE(back.Ok()) << back.Why();
  EXPECT_EQ(ListKeys(back.Endpoint(), ImagesOf(qid_)), std::vector<std::string>{});
  const Response again =
      PutForm(service->Port(), kImages, token_, {Quiz(), {"image", "small.bin", "again"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(GetObject(back.Endpoint(), ImagesOf(qid_) + AsObject(again.body)["small.bin"]).body,
            "again");
}

TEST_F(ServiceTest, StoreBusyForAWhileUploadsSucceedByteExactAfterRetries) {
  // Every request the service sends (the bucket's location, a whole object, the start,
  // parts and end of a multipart upload) is refused as busy twice before it passes.
  std::mutex mu;
  std::map<std::string, int> attempts;
  FaultProxy proxy(s3_, [&](const SeenRequest& r) {
    std::lock_guard lock(mu);
    if (attempts[r.method + " " + r.target]++ < 2)
      return Action::Error(503, "SlowDown", "Please reduce your request rate.");
    return Action::Pass();
  });
  auto service = StartService(proxy.Endpoint());
  ASSERT_TRUE(service->WaitReady()) << service->Proc().Stderr();

  const std::string small = Binary(100000, 1), large = Binary((16u << 20) + 4097, 2);
  const Response r =
      PutForm(service->Port(), kImages, token_,
              {Quiz(), {"image", "small.bin", small}, {"image", "large.bin", large}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto names = AsObject(r.body);
  for (const auto& [file, content] :
       {std::pair{"small.bin", &small}, std::pair{"large.bin", &large}}) {
    const StoredObject o = GetObject(s3_, ImagesOf(qid_) + names.at(file));
    EXPECT_EQ(o.status, 200) << file;
    EXPECT_EQ(o.body.size(), content->size()) << file;
    EXPECT_TRUE(o.body == *content) << file << ": stored bytes differ";
  }
  std::lock_guard lock(mu);
  // Uploads that start together may each ask for the location before it is known.
  for (const auto& [request, n] : attempts) {
    if (request.ends_with("?location="))
      EXPECT_GE(n, 3) << request;
    else
      EXPECT_EQ(n, 3) << request;
  }
}

TEST_F(ServiceTest, StoreBusyPastTheAttemptsAnswersTheLastError) {
  std::atomic<int> puts{0};
  FaultProxy proxy(s3_, [&](const SeenRequest& r) {
    if (r.method != "PUT") return Action::Pass();
    return Action::Error(503, "SlowDown", "busy at attempt " + std::to_string(++puts));
  });
  auto service = StartService(proxy.Endpoint());
  ASSERT_TRUE(service->WaitReady()) << service->Proc().Stderr();

  const Response r =
      PutForm(service->Port(), kImages, token_, {Quiz(), {"image", "a.bin", Binary(1000, 3)}});
  ASSERT_EQ(r.status, 500) << r.body;
  const auto texts = AsArray(r.body);
  ASSERT_EQ(texts.size(), 1u) << r.body;
  EXPECT_NE(texts[0].find("busy at attempt 10"), std::string::npos) << texts[0];
  EXPECT_EQ(puts.load(), 10);
  EXPECT_EQ(ListKeys(s3_, ImagesOf(qid_)), std::vector<std::string>{});
}

// A store that is frozen (stopped, not dead: it accepts connections and never reads or
// answers) costs an upload the object's time and one stall limit, not ten response
// timeouts: the answer is the failure list, one text per file. While it waits, the
// metrics show the request and its store calls under way; afterwards they are back to
// zero, and once the store runs again the same service stores again.
TEST_F(ServiceTest, FrozenStoreAnswersWithinTheObjectsTimeAndShowsInTheMetrics) {
  constexpr auto kStall = seconds(2), kObject = seconds(5);
  PrivateStore store;
  ASSERT_TRUE(store.Ok()) << store.Why();
  ServiceOptions o = Options(store.Endpoint());
  o.extraEnv["S3_STALL_TIMEOUT"] = "2s";
  o.extraEnv["S3_OBJECT_TIMEOUT"] = "5s";
  o.extraEnv["ADMIN_HTTP_URL"] = "127.0.0.1:0";
  auto service = std::make_unique<Service>(o);
  ASSERT_TRUE(service->WaitReady()) << service->Proc().Stderr();
  const int admin = WaitForAdminPort(service->Proc());
  ASSERT_NE(admin, 0) << service->Proc().Stderr();
  // The bucket's region is known before the freeze.
  ASSERT_EQ(PutForm(service->Port(), kImages, token_, {Quiz(), {"image", "a.bin", "a"}}).status,
            200);

  const auto gauge = [&](const std::string& series) {
    return SampleValue(Get(admin, "/metrics").body, series);
  };
  const std::string requests = "quiz_assets_http_requests_in_flight";
  const std::string puts = "quiz_assets_s3_requests_in_flight{operation=\"PutObject\"}";
  ASSERT_EQ(gauge(puts), 0);

  store.Proc().Signal(SIGSTOP);
  struct Thaw {
    PrivateStore& store;
    ~Thaw() { store.Proc().Signal(SIGCONT); }
  } thaw{store};
  // One file whose content stalls on the way (more than the socket buffers hold), one
  // whose answer never comes.
  Response answer;
  const auto start = std::chrono::steady_clock::now();
  std::thread client([&] {
    answer = SendRaw(service->Port(),
                     FormRequest(token_, {Quiz(),
                                          {"image", "large.bin", Binary(12u << 20, 11)},
                                          {"image", "small.bin", Binary(1000, 12)}}),
                     seconds(30));
  });
  EXPECT_TRUE(testlib::WaitFor([&] { return gauge(requests) >= 1 && gauge(puts) >= 2; }))
      << "the pending request and its store calls do not show";
  client.join();
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(answer.status, 500) << answer.body;
  const auto texts = AsArray(answer.body);
  ASSERT_EQ(texts.size(), 2u) << answer.body;
  for (const auto& t : texts)
    EXPECT_NE(t.find("the time for the object (5s) ran out"), t.npos) << t;
  // The deadline's effect, with generous slack: past it no attempt starts, and the last
  // one ends within its stall limit.
  EXPECT_LT(took, kObject + kStall + seconds(8));
  EXPECT_TRUE(testlib::WaitFor([&] { return gauge(requests) == 0 && gauge(puts) == 0; }))
      << Get(admin, "/metrics").body;

  store.Proc().Signal(SIGCONT);
  const std::string content = Binary(200000, 13);
  const Response again =
      PutForm(service->Port(), kImages, token_, {Quiz(), {"image", "after.bin", content}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(
      GetObject(store.Endpoint(), ImagesOf(qid_) + AsObject(again.body)["after.bin"]).body ==
      content);
}

// A service over a PostgreSQL server of the test's own, and the quiz-only uploads that
// each run one lookup: "{}" once the quiz is found, and nothing written to the store.
class PrivatePostgresTest : public ServiceTest {
 protected:
  static constexpr int kConnectTimeout = 2;  // seconds, named in the connection string
  static constexpr int kPoolSize = 3;

  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pgServer_ = std::make_unique<PrivatePostgres>();
    ASSERT_TRUE(pgServer_->Ok()) << pgServer_->Why();
    QuizRows rows(pgServer_->Url());
    ASSERT_TRUE(rows.Ok());
    std::tie(privateQuiz_, privateQid_) = rows.Insert(account_);
    ServiceOptions o = Options(s3_);
    // Fewer connections than concurrent lookups, so that some wait for one while
    // connections die and fail to open.
    o.postgresUrl = pgServer_->Url() + " connect_timeout=" + std::to_string(kConnectTimeout) +
                    " pool_max_conns=" + std::to_string(kPoolSize);
    pgService_ = std::make_unique<Service>(o);
    ASSERT_TRUE(pgService_->WaitReady()) << pgService_->Proc().Stderr();
  }
  void TearDown() override {
    pgService_.reset();
    pgServer_.reset();
  }

  Response Lookup(std::vector<Part> extra = {}) {
    std::vector<Part> parts = {{"quiz", std::nullopt, std::to_string(privateQuiz_)}};
    for (auto& p : extra) parts.push_back(std::move(p));
    // The client's patience is the bound on the answer: a lookup must not wait for
    // longer than one connection attempt to the server may take.
    return SendRaw(pgService_->Port(), FormRequest(token_, parts), seconds(kConnectTimeout + 3));
  }
  std::vector<Response> Lookups(int n) {
    return Concurrently<Response>(n, [&](int) { return Lookup(); });
  }
  static void ExpectServerUnavailable(const Response& r) {
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Header("retry-after"), "1");
    EXPECT_TRUE(r.body.starts_with(kLookupPrefix)) << r.body;
    EXPECT_GT(r.body.size(), std::string_view(kLookupPrefix).size()) << "the store's text";
  }

  std::unique_ptr<PrivatePostgres> pgServer_;
  std::unique_ptr<Service> pgService_;
  std::int64_t privateQuiz_ = 0;
  std::string privateQid_;
};

TEST_F(PrivatePostgresTest, RestartedBetweenRequestsLookupsGoOnFreshConnections) {
  // Several connections, open and idle in the pool when the server goes.
  for (const auto& r : Lookups(8)) ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(pgServer_->Stop()) << pgServer_->Why();
  ASSERT_TRUE(pgServer_->Start()) << pgServer_->Why();

  // Each of them died with the server: not one may be handed out, not even once.
  for (const auto& r : Lookups(8)) EXPECT_EQ(r.status, 200) << r.body;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Lookup().status, 200);

  // Lookups that run while the server restarts may fail, as 503 with the store's text;
  // every one begun after it is back succeeds, in the same service process.
  bool stopped = false, started = false;
  const auto seen = AnswersAcross(
      4, 3, [&] { return Lookup(); },
      [&] {
        stopped = pgServer_->Stop();
        started = pgServer_->Start();
      });
  ASSERT_TRUE(stopped && started) << pgServer_->Why();
  for (const auto& s : seen) {
    if (s.begunAfterEvent) {
      EXPECT_EQ(s.answer.status, 200) << s.answer.body;
    } else if (s.answer.status != 200) {
      ExpectServerUnavailable(s.answer);
    }
  }
}

TEST_F(PrivatePostgresTest, UnreachableAnswers503UntilItIsBack) {
  ASSERT_EQ(Lookup().status, 200);  // a connection idle in the pool
  // An outage of a few seconds: as long as the requests below take.
  ASSERT_TRUE(pgServer_->Stop()) << pgServer_->Why();
  for (const auto& r : Lookups(8)) ExpectServerUnavailable(r);
  for (int i = 0; i < 3; ++i) ExpectServerUnavailable(Lookup({{"image", "a.png", "A"}}));
  EXPECT_EQ(ListKeys(s3_, ImagesOf(privateQid_)), std::vector<std::string>{});

  ASSERT_TRUE(pgServer_->Start()) << pgServer_->Why();
  const Response r = Lookup({{"image", "a.png", "A"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(GetObject(s3_, ImagesOf(privateQid_) + AsObject(r.body)["a.png"]).body, "A");
}

TEST_F(ServiceTest, ClientGoneMidBodyRunsNoHandlerAndLeavesNoTemporaryFile) {
  TempDir tmp;
  ServiceOptions o = Options(s3_);
  o.extraEnv["TMPDIR"] = tmp.Path();
  Service service(o);
  ASSERT_TRUE(service.WaitReady()) << service.Proc().Stderr();
  const pid_t pid = service.Proc().Pid();

  // The quiz and a whole image come before the cut: a handler run on what arrived would
  // store that image. With a declared length the form goes to a temporary file past its
  // in-memory share; a chunked or compressed body is held in memory.
  const std::vector<Part> parts = {
      Quiz(), {"image", "whole.png", "whole"}, {"image", "cut.bin", Binary(20u << 20, 9)}};
  struct Case {
    const char* name;
    bool chunked, gzip, spills;
  };
  for (const Case& c : {Case{"declared length", false, false, true},
                        Case{"chunked", true, false, false}, Case{"gzip", false, true, false}}) {
    SCOPED_TRACE(c.name);
    RequestOptions req = FormPut(token_, parts);
    req.chunked = c.chunked;
    req.gzip = c.gzip;
    const std::string request = BuildRequest(req);
    testlib::HttpClient client(static_cast<std::uint16_t>(service.Port()), seconds(30));
    ASSERT_TRUE(client.Connected());
    // 18 of the 20 MiB of content, past the in-memory share; half of a compressed body.
    const std::size_t cut = c.gzip ? request.size() / 2 : request.size() - (2u << 20);
    ASSERT_TRUE(client.Send(std::string_view(request).substr(0, cut)));
    if (c.spills) {
      EXPECT_TRUE(testlib::WaitFor([&] { return testlib::HasOpenFileUnder(pid, tmp.Path()); }))
          << "the form never reached a temporary file";
    }
    client.ShutdownWrite();
    // The service ends the connection without an answer; a handler would have run before.
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(testlib::WaitFor([&] { return !testlib::HasOpenFileUnder(pid, tmp.Path()); }))
        << "a temporary file outlived its request";
  }
  EXPECT_EQ(ListKeys(s3_, ImagesOf(qid_)), std::vector<std::string>{});
  EXPECT_TRUE(tmp.Empty());

  const Response r = PutForm(service.Port(), kImages, token_, parts);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ListKeys(s3_, ImagesOf(qid_)).size(), 2u);
}

// A client that resets its connection while its upload waits on the store cancels the
// request: the multipart upload it began is aborted, nothing more is sent for it, no
// object is made, and the request is counted as failed, not as 200.
TEST_F(ServiceTest, ClientGoneWhileTheStoreWaitsAbortsTheMultipartUploadAndStoresNothing) {
  PrivateStore store;
  ASSERT_TRUE(store.Ok()) << store.Why();
  // The parts are never answered: the handler waits until its request is cancelled.
  FaultProxy proxy(store.Endpoint(), [](const SeenRequest& r) {
    return r.target.find("partNumber=") != std::string::npos ? Action::Hang() : Action::Pass();
  });
  ServiceOptions o = Options(proxy.Endpoint());
  o.extraEnv["ADMIN_HTTP_URL"] = "127.0.0.1:0";
  Service service(o);
  ASSERT_TRUE(service.WaitReady()) << service.Proc().Stderr();
  const int admin = WaitForAdminPort(service.Proc());
  ASSERT_NE(admin, 0) << service.Proc().Stderr();

  const auto seen = [&](const std::string& method, const std::string& query) {
    int n = 0;
    for (const auto& r : proxy.Requests())
      if (r.method == method && r.target.find(query) != std::string::npos) ++n;
    return n;
  };
  {
    testlib::HttpClient client(static_cast<std::uint16_t>(service.Port()), seconds(60));
    ASSERT_TRUE(
        client.Send(FormRequest(token_, {Quiz(), {"image", "big.bin", Binary(20u << 20, 11)}})));
    ASSERT_TRUE(testlib::WaitFor([&] { return seen("PUT", "partNumber=") == 2; }, seconds(60)))
        << "the two parts did not both reach the store";
    client.Reset();
  }
  EXPECT_TRUE(testlib::WaitFor([&] { return seen("DELETE", "uploadId=") == 1; }, seconds(30)))
      << "the multipart upload was not aborted";
  const auto counted = [&](const std::string& series) {
    return SampleValue(Get(admin, "/metrics").body, series);
  };
  EXPECT_TRUE(testlib::WaitFor([&] {
    return counted("quiz_assets_uploads_total{kind=\"image\",outcome=\"failed\"}") == 1;
  }));
  EXPECT_LE(counted("quiz_assets_http_requests_total{route=\"/quiz/putImages\",method=\"PUT\","
                    "code=\"200\"}"),
            0);
  EXPECT_EQ(seen("POST", "uploadId="), 0) << "a completion was sent";
  EXPECT_EQ(seen("PUT", "partNumber="), 2) << "parts were sent after the client left";
  EXPECT_EQ(ListKeys(store.Endpoint(), ImagesOf(qid_)), std::vector<std::string>{});
  // Only this upload's folder: a store stopped by a test running beside this one frees its
  // port, this store may be given it, and that test's service then sends its parts here.
  std::string uploadId;
  for (const auto& r : proxy.Requests())
    if (const auto at = r.target.find("uploadId="); r.method == "DELETE" && at != std::string::npos)
      uploadId = r.target.substr(at + 9, r.target.find('&', at) - at - 9);
  ASSERT_FALSE(uploadId.empty());
  EXPECT_EQ(FilesUnder(store.BucketDir() + "/._S3rver_uploads/" + uploadId, IsPartFile), 0);
}

// The resident memory of process `pid`; 0 when it cannot be read.
std::size_t ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A form without a token is read to its end and answered 401, keeping nothing of it: no
// form memory, no temporary file.
TEST_F(ServiceTest, TokenlessFormKeepsNoMemoryAndNoTemporaryFile) {
  TempDir tmp;
  ServiceOptions o = Options(s3_);
  o.extraEnv["TMPDIR"] = tmp.Path();
  o.extraEnv["ADMIN_HTTP_URL"] = "127.0.0.1:0";
  Service service(o);
  ASSERT_TRUE(service.WaitReady()) << service.Proc().Stderr();
  const int admin = WaitForAdminPort(service.Proc());
  ASSERT_NE(admin, 0) << service.Proc().Stderr();
  const pid_t pid = service.Proc().Pid();
  const std::size_t before = ResidentBytes(pid);

  RequestOptions req = FormPut("", {Quiz(), {"image", "big.bin", Binary(60u << 20, 13)}});
  req.token.reset();
  const std::string request = BuildRequest(req);
  testlib::HttpClient client(static_cast<std::uint16_t>(service.Port()), seconds(60));
  ASSERT_TRUE(client.Send(request));
  const auto answer = client.ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "no JWT found");

  const std::string metrics = Get(admin, "/metrics").body;
  EXPECT_EQ(SampleValue(metrics, "quiz_assets_form_spilled_bytes_total"), 0) << metrics;
  EXPECT_EQ(SampleValue(metrics, "quiz_assets_form_memory_bytes"), 0) << metrics;
  EXPECT_TRUE(tmp.Empty());
  // The in-memory share of a kept form alone would be 16 MiB.
  EXPECT_LT(ResidentBytes(pid) - std::min(before, ResidentBytes(pid)), std::size_t{8} << 20);
}

TEST_F(ServiceTest, StopSignalDuringUploadsStoresOnlyWholeObjectsOfThoseAnswered200) {
  PrivateStore store;
  ASSERT_TRUE(store.Ok()) << store.Why();
  FaultProxy proxy(store.Endpoint(), [](const SeenRequest&) { return Action::Pass(); });
  auto service = StartService(proxy.Endpoint());
  ASSERT_TRUE(service->WaitReady()) << service->Proc().Stderr();
  const int port = service->Port();

  // One quiz per upload, so that each object tells whose it is; every other image takes
  // the multipart way.
  constexpr int kUploads = 20;
  struct Upload {
    std::string qid, content, request;
    std::optional<testlib::HttpResponse> answer;
  };
  std::vector<Upload> uploads(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    auto& u = uploads[static_cast<std::size_t>(i)];
    const auto [quiz, qid] = rows_->Insert(account_);
    u.qid = qid;
    u.content = Binary(i % 2 ? (16u << 20) + 1000 + i : (1u << 20) + i, 100 + i);
    u.request = FormRequest(
        token_, {{"quiz", std::nullopt, std::to_string(quiz)}, {"image", "i.bin", u.content}});
  }
  std::atomic<int> sending{0};
  std::vector<std::thread> clients;
  for (auto& u : uploads) {
    clients.emplace_back([&] {
      testlib::HttpClient client(static_cast<std::uint16_t>(port), seconds(60));
      ++sending;
      if (client.Send(u.request)) u.answer = client.ReadResponse();
    });
  }
  // The signal comes once a few objects are complete: some uploads are done, others are
  // on their way to the store, others still arriving.
  EXPECT_TRUE(testlib::WaitFor(
      [&] {
        return sending.load() == kUploads && FilesUnder(store.BucketDir(), IsObjectMetadata) >= 4;
      },
      seconds(60)));
  service->Proc().Signal(SIGTERM);
  const auto status = service->Proc().Wait(seconds(30));
  for (auto& t : clients) t.join();

  ASSERT_TRUE(status.has_value()) << "still running past the shutdown deadline";
  if (*status == 1) {
    EXPECT_NE(service->Proc().Stderr().find("Shutdown timed out"), std::string::npos);
  } else {
    EXPECT_EQ(*status, 0) << service->Proc().Stderr();
  }

  int ok = 0;
  for (const auto& u : uploads) {
    // An orderly stop answers every request it had taken.
    if (*status == 0) {
      EXPECT_TRUE(u.answer.has_value());
    }
    if (!u.answer) continue;
    if (u.answer->status == 200) {
      ++ok;
      const auto names = AsObject(u.answer->body);
      ASSERT_EQ(names.size(), 1u) << u.answer->body;
      const std::string key = ImagesOf(u.qid) + names.at("i.bin");
      EXPECT_EQ(ListKeys(store.Endpoint(), ImagesOf(u.qid)), std::vector<std::string>{key});
      const StoredObject o = GetObject(store.Endpoint(), key);
      EXPECT_TRUE(o.body == u.content)
          << key << " is not whole: " << o.body.size() << " of " << u.content.size() << " bytes";
    } else {
      // The test store shows the bytes of a PUT cut short under its key while the
      // request hangs there (a real store drops an incomplete body), so what a failed
      // upload left is not looked at: only that its answer names nothing.
      EXPECT_TRUE(u.answer->status == 500 || u.answer->status == 503) << u.answer->status;
      EXPECT_FALSE(u.answer->body.starts_with("{")) << u.answer->body;
    }
  }
  // Every multipart upload begun was completed or, cut short, aborted before its request
  // was answered.
  if (*status == 0) {
    std::map<std::string, std::string> requestsOf;  // the object's path: what it was sent
    std::set<std::string> begun, ended;
    for (const auto& r : proxy.Requests()) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      requestsOf[path] += " " + r.method + " " + r.target.substr(path.size());
      if (r.method == "POST" && r.target.ends_with("?uploads="))
        begun.insert(path);
      else if ((r.method == "POST" || r.method == "DELETE") &&
               r.target.find("uploadId=") != std::string::npos)
        ended.insert(path);
    }
    for (const auto& path : begun)
      EXPECT_TRUE(ended.count(path)) << path << " left open after" << requestsOf[path];
  }
  RecordProperty("answered_200", ok);
}

// A tmpfs of `bytes` mounted for one test; needs root (CAP_SYS_ADMIN).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const std::string& Path() const { return dir_.Path(); }
  /// Its free blocks; -1 when it cannot be read.
  long long FreeBlocks() const {
    struct statvfs s {};
    return ::statvfs(Path().c_str(), &s) == 0 ? static_cast<long long>(s.f_bfree) : -1;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(ServiceTest, FullTemporaryFolderRefusesTheUploadAndServesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs as the temporary folder needs root";
  SmallTmpfs tmp(2u << 20);
  if (!tmp.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmp.Why();
  ServiceOptions o = Options(s3_);
  o.extraEnv["TMPDIR"] = tmp.Path();
  // A form's block is held twice while it grows: the 12 MiB form below needs 16 MiB of
  // these 20 to stay in memory. Had a failed request kept the 8 or 12 MiB it held, that
  // form's content would go to the full folder.
  o.extraEnv["HTTP_FORM_MEMORY"] = std::to_string(20u << 20);
  Service service(o);
  ASSERT_TRUE(service.WaitReady()) << service.Proc().Stderr();
  const pid_t pid = service.Proc().Pid();
  // What the folder holds before any request: the service itself writes nothing there
  // until a form outgrows memory, but a process built with ThreadSanitizer keeps a
  // 512 KiB file of the runtime's own in TMPDIR from its start to its end (unlinked,
  // mapped many times as the shadow of its read-only segments, with no descriptor open).
  // The upload must give back all it took, which is not an empty folder there.
  const long long freeAtStart = tmp.FreeBlocks();
  ASSERT_GT(freeAtStart, 0);

  // 8 MiB past the form's in-memory share must go to the 2 MiB folder.
  const Response r = PutForm(service.Port(), kImages, token_,
                             {Quiz(), {"image", "big.bin", Binary(24u << 20, 4)}});
  EXPECT_TRUE(r.status == 500 || r.status == 413) << r.status << " " << r.body;
  EXPECT_NE(r.body.find(std::strerror(ENOSPC)), std::string::npos) << r.body;
  EXPECT_EQ(ListKeys(s3_, ImagesOf(qid_)), std::vector<std::string>{});
  EXPECT_TRUE(testlib::WaitFor([&] { return !testlib::HasOpenFileUnder(pid, tmp.Path()); }));
  EXPECT_TRUE(testlib::WaitFor([&] { return tmp.FreeBlocks() == freeAtStart; }))
      << "the folder stays full: " << tmp.FreeBlocks() << " blocks free, " << freeAtStart
      << " before the upload";

  // A body held in memory and cut short gives its memory back as well.
  const std::string fits = Binary(12u << 20, 6);
  {
    const std::string request = FormRequest(token_, {Quiz(), {"image", "cut.bin", fits}});
    testlib::HttpClient client(static_cast<std::uint16_t>(service.Port()), seconds(30));
    ASSERT_TRUE(client.Send(std::string_view(request).substr(0, request.size() / 2)));
    client.ShutdownWrite();
    EXPECT_TRUE(client.WaitClosed());
  }

  const Response r2 =
      PutForm(service.Port(), kImages, token_, {Quiz(), {"image", "fits.bin", fits}});
  ASSERT_EQ(r2.status, 200) << r2.body;
  EXPECT_TRUE(GetObject(s3_, ImagesOf(qid_) + AsObject(r2.body)["fits.bin"]).body == fits);
}

// The highest descriptor number process `pid` holds.
int HighestDescriptor(pid_t pid) {
  int highest = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

// Sets the soft limit; the hard one stays, so the limit can be raised again.
bool SetOpenFileLimit(pid_t pid, rlim_t soft) {
  rlimit lim{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) return false;
  lim.rlim_cur = soft;
  return ::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

TEST_F(ServiceTest, OutOfDescriptorsAnswers503AndServesTheConnectionsItHas) {
#if defined(__SANITIZE_ADDRESS__)
  // That build runs UBSan too, whose type check opens a pipe to probe memory: out of
  // descriptors, the service reports faults that are not its own.
  GTEST_SKIP() << "UBSan needs descriptors of its own";
#endif
  TempDir tmp;
  ServiceOptions o = Options(s3_);
  o.extraEnv["TMPDIR"] = tmp.Path();
  // A small form budget, so that an upload reaches its temporary file early and what is
  // left of its body after the refusal is read off rather than reset.
  o.extraEnv["HTTP_FORM_MEMORY"] = std::to_string(1u << 20);
  Service service(o);
  ASSERT_TRUE(service.WaitReady()) << service.Proc().Stderr();
  const pid_t pid = service.Proc().Pid();
  const auto port = static_cast<std::uint16_t>(service.Port());
  rlimit before{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);

  // Accepted while descriptors last; the tokenless request is answered without any.
  const std::string plain = testlib::BuildRequest("GET", "/quiz/none");
  const auto served = [&](testlib::HttpClient& client) {
    if (!client.Send(plain)) return false;
    const auto res = client.ReadResponse();
    return res && res->status == 401;
  };
  testlib::HttpClient held(port, seconds(10));
  testlib::HttpClient uploader(port, seconds(30));
  ASSERT_TRUE(served(held));
  ASSERT_TRUE(served(uploader));

  // No descriptor numbered past those the service holds: new connections take the free
  // numbers below, and once those are gone the next is answered 503 at its acceptance.
  ASSERT_TRUE(SetOpenFileLimit(pid, static_cast<rlim_t>(HighestDescriptor(pid) + 1)));
  std::vector<std::unique_ptr<testlib::HttpClient>> kept;
  std::optional<testlib::HttpResponse> refused;
  for (int i = 0; i < 1000 && !refused; ++i) {
    auto client = std::make_unique<testlib::HttpClient>(port, seconds(10));
    ASSERT_TRUE(client->Send(plain));
    auto res = client->ReadResponse();
    ASSERT_TRUE(res) << "connection " << i << " was not answered";
    if (res->status == 503)
      refused = std::move(res);
    else
      kept.push_back(std::move(client));
  }
  ASSERT_TRUE(refused) << "descriptors never ran out";
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  EXPECT_TRUE(service.Proc().Running());

  // The connections it has are served, and an upload that needs a temporary file is
  // answered 503 as well, naming no local path.
  EXPECT_TRUE(served(held));
  ASSERT_TRUE(
      uploader.Send(FormRequest(token_, {Quiz(), {"image", "big.bin", Binary(2u << 20, 3)}})));
  const auto upload = uploader.ReadResponse();
  ASSERT_TRUE(upload) << service.Proc().Stderr();
  EXPECT_EQ(upload->status, 503) << upload->body;
  EXPECT_EQ(upload->Header("Retry-After"), "1");
  EXPECT_EQ(upload->body.find(tmp.Path()), std::string::npos) << upload->body;
  EXPECT_NE(upload->body.find(std::strerror(EMFILE)), std::string::npos) << upload->body;

  // Descriptors back: served as before.
  kept.clear();
  ASSERT_TRUE(SetOpenFileLimit(pid, before.rlim_cur));
  const Response r =
      PutForm(service.Port(), kImages, token_, {Quiz(), {"image", "a.bin", Binary(2u << 20, 4)}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(testlib::WaitFor([&] { return !testlib::HasOpenFileUnder(pid, tmp.Path()); }));
}

}  // namespace
}  // namespace e2e
