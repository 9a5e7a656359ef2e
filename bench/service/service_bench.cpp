// The service end to end (client -> quiz-assets -> store) next to the same objects put
// straight into the store with our own S3 client, at the same concurrency (and through
// another build's service, given QUIZ_BENCH_PEER_BINARY); the
// customization request next to its slowest single upload; and the service's peak
// resident memory while 32 or 64 clients each upload 60 MiB, or 8 send gzip bodies that
// decode to 70 MiB each (next to another build's, given QUIZ_BENCH_PEER_BINARY); and the
// image uploads with the wire's signed payload and Content-MD5 next to the default.
// bench/service/run.sh starts the database and the store and passes them in QUIZ_TEST_*.

#include "benchlib/cpu.hpp"
#include "benchlib/memory.hpp"
#include "core/event_loops.hpp"
#include "e2e_support.hpp"
#include "storage/asset_writer.hpp"
#include "storage/endpoint.hpp"
#include "storage/s3_client.hpp"
#include "testlib/http_client.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace {

namespace asio = boost::asio;
using e2e::Part;

constexpr std::int64_t kKiB = 1024, kMiB = 1024 * 1024;

struct World {
  e2e::TokenSigner signer;
  std::string token;
  std::int64_t quizId = 0;
  std::string qid;
  std::unique_ptr<e2e::Service> service;
  // Another build's service beside this one (QUIZ_BENCH_PEER_BINARY), where asked for.
  std::unique_ptr<e2e::Service> peer;
  // Our own client for the direct puts, on loops of its own.
  std::optional<core::EventLoops> loops;
  std::shared_ptr<storage::S3Client> client;

  e2e::ServiceOptions Options() const {
    e2e::ServiceOptions o;
    o.postgresUrl = testlib::Env("QUIZ_TEST_POSTGRES_URL");
    o.s3Endpoint = testlib::Env("QUIZ_TEST_S3_ENDPOINT");
    o.accessKey = testlib::Env("QUIZ_TEST_S3_ACCESS_KEY");
    o.secretKey = testlib::Env("QUIZ_TEST_S3_SECRET_KEY");
    o.publicKeyPem = signer.PublicKeyPem();
    o.extraEnv = {{"IS_PROD_LOG", "true"}};  // production logging: info and up only
    return o;
  }

  bool Start() {
    if (testlib::Env("QUIZ_TEST_POSTGRES_URL").empty() ||
        testlib::Env("QUIZ_TEST_S3_ENDPOINT").empty())
      return false;
    e2e::QuizRows rows;
    const std::string account = e2e::NewAccountId();
    std::tie(quizId, qid) = rows.Insert(account);
    token = signer.Token(account);
    service = std::make_unique<e2e::Service>(Options());
    if (!service->WaitReady()) return false;
    if (const std::string binary = testlib::Env("QUIZ_BENCH_PEER_BINARY"); !binary.empty()) {
      auto options = Options();
      options.binary = binary;
      peer = std::make_unique<e2e::Service>(options);
      if (!peer->WaitReady()) return false;
    }

    loops.emplace(std::max(2u, std::thread::hardware_concurrency()));
    storage::S3ClientOptions o;
    o.endpoint = *storage::ParseEndpoint(testlib::Env("QUIZ_TEST_S3_ENDPOINT"), false);
    o.accessKey = testlib::Env("QUIZ_TEST_S3_ACCESS_KEY");
    o.secretKey = core::Secret(testlib::Env("QUIZ_TEST_S3_SECRET_KEY"));
    auto made = storage::NewS3Client(o, loops->Loops());
    if (!made) return false;
    client = *made;
    return true;
  }
  ~World() {
    client.reset();
    loops.reset();
  }
};

World* world = nullptr;

std::string Content(std::int64_t size) {
  return std::string(static_cast<std::size_t>(size), 'q');
}

// The same content, made once per size, so that the direct puts' time is the store's.
std::shared_ptr<const std::string> SharedContent(std::int64_t size) {
  static std::map<std::int64_t, std::shared_ptr<const std::string>> made;
  auto& content = made[size];
  if (!content) content = std::make_shared<const std::string>(Content(size));
  return content;
}

std::string FormRequest(const std::string& path, const std::vector<Part>& parts) {
  const std::string boundary = "benchBoundary5f1c";
  e2e::RequestOptions o;
  o.path = path;
  o.token = world->token;
  o.body = e2e::MultipartBody(boundary, parts);
  o.contentType = "multipart/form-data; boundary=" + boundary;
  return e2e::BuildRequest(o);
}

// Sends `request` from `clients` threads at once, once each; false when one failed.
bool SendFromClients(int port, const std::string& request, int clients, int wantStatus) {
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  ts.reserve(static_cast<std::size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      if (e2e::SendRaw(port, request).status != wantStatus) bad.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  return bad.load() == 0;
}

void BM_ServiceImages(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const int clients = static_cast<int>(state.range(1));
  const std::string request =
      FormRequest("/quiz/putImages", {{"quiz", std::nullopt, std::to_string(world->quizId)},
                                      {"image", "bench.bin", Content(size)}});
  for (auto _ : state) {
    if (!SendFromClients(world->service->Port(), request, clients, 200)) {
      state.SkipWithError("an upload failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * clients * size);
  state.counters["objects/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * clients), benchmark::Counter::kIsRate);
}

// The status of the answer to `request` on `client`'s kept-alive connection; 0 when none
// came. Kept alive as the direct puts' S3 client keeps its connections: the service side
// then pays no connection set-up per request either. The client turns Nagle's algorithm
// off, as browsers and curl do: with it on, the last short segment of a large request
// waits for the acknowledgement of the ones before it, which the receiver delays (one
// round in ten of the 1 MiB uploads took 40 ms more).
int SendKeptAlive(testlib::HttpClient& client, const std::string& request) {
  if (!client.Send(request)) return 0;
  const auto answer = client.ReadResponse();
  return answer ? answer->status : 0;
}

// `clients` kept-alive connections to the service, and the image upload they send: the
// request of BM_ServiceImages without its "Connection: close".
class KeptAliveUploads {
 public:
  KeptAliveUploads(std::int64_t size, int clients, int port = 0)
      : request_(
            FormRequest("/quiz/putImages", {{"quiz", std::nullopt, std::to_string(world->quizId)},
                                            {"image", "bench.bin", Content(size)}})) {
    const std::string close = "Connection: close\r\n";
    request_.erase(request_.find(close), close.size());
    conns_.reserve(static_cast<std::size_t>(clients));
    for (int c = 0; c < clients; ++c)
      conns_.push_back(std::make_unique<testlib::HttpClient>(
          static_cast<std::uint16_t>(port != 0 ? port : world->service->Port()),
          std::chrono::seconds(60)));
  }
  /// Every connection sends the upload at once; false when one was not answered 200.
  bool SendFromEach() {
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    ts.reserve(conns_.size());
    for (auto& conn : conns_)
      ts.emplace_back([&, c = conn.get()] {
        if (SendKeptAlive(*c, request_) != 200) bad.fetch_add(1);
      });
    for (auto& t : ts) t.join();
    return bad.load() == 0;
  }

 private:
  std::string request_;
  std::vector<std::unique_ptr<testlib::HttpClient>> conns_;
};

// The same uploads as BM_ServiceImages, each client on one kept-alive connection.
void BM_ServiceImagesKeepAlive(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const int clients = static_cast<int>(state.range(1));
  KeptAliveUploads uploads(size, clients);
  for (auto _ : state) {
    if (!uploads.SendFromEach()) {
      state.SkipWithError("an upload failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * clients * size);
  state.counters["objects/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * clients), benchmark::Counter::kIsRate);
}

// The fixed cost of a request: token, form, quiz lookup, and the "{}" answer.
void BM_ServiceNoImage(benchmark::State& state) {
  const std::string request =
      FormRequest("/quiz/putImages", {{"quiz", std::nullopt, std::to_string(world->quizId)}});
  for (auto _ : state) {
    if (!SendFromClients(world->service->Port(), request, 1, 200)) {
      state.SkipWithError("a request failed");
      return;
    }
  }
}

// The customization's objects: 16 MiB script, 16 MiB style sheet, 8 fonts of 2 MiB.
std::vector<std::int64_t> CustomizationSizes() {
  std::vector<std::int64_t> sizes = {16 * kMiB, 16 * kMiB};
  for (int i = 0; i < 8; ++i) sizes.push_back(2 * kMiB);
  return sizes;
}

// Puts objects of `sizes` straight into the store: all at once, or one after another.
bool DirectSet(const std::vector<std::int64_t>& sizes, bool allAtOnce, const std::string& prefix) {
  static std::atomic<long> serial{0};
  std::vector<std::future<core::Status>> puts;
  std::vector<std::shared_ptr<const std::string>> contents;
  bool ok = true;
  for (std::int64_t size : sizes) {
    auto content = SharedContent(size);
    contents.push_back(content);
    auto stream = std::make_shared<support::MemoryStream>(
        std::shared_ptr<const char>(content, content->data()), content->size());
    puts.push_back(asio::co_spawn(
        world->loops->Next(),
        world->client->PutObject(core::Context::Background(), std::string(storage::kBucket),
                                 prefix + std::to_string(serial++), stream, size),
        asio::use_future));
    if (!allAtOnce) ok = puts.back().get().has_value() && ok;
  }
  if (allAtOnce)
    for (auto& p : puts) ok = p.get().has_value() && ok;
  return ok;
}

void BM_DirectPut(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const int clients = static_cast<int>(state.range(1));
  for (auto _ : state) {
    if (!DirectSet(std::vector<std::int64_t>(clients, size), true,
                   "bench/direct/" + world->qid + "/")) {
      state.SkipWithError("a put failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * clients * size);
  state.counters["objects/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * clients), benchmark::Counter::kIsRate);
}

// The store's processes, from QUIZ_BENCH_STORE_PIDS (comma-separated; run.sh sets it).
std::vector<pid_t> StorePids() {
  std::vector<pid_t> pids;
  std::string list = testlib::Env("QUIZ_BENCH_STORE_PIDS");
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) pids.push_back(static_cast<pid_t>(std::stol(list.substr(at, comma - at))));
    at = comma + 1;
  }
  return pids;
}

double StoreCpuSeconds(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += benchlib::CpuSeconds(pid);
  return sum;
}

// Image uploads through the service (each client on one kept-alive connection) next to
// the same objects put straight into the store, one round of each in turn so that both
// see the same machine. ratio = direct time / service time: 1 is parity, above 0.8 is
// the target. store_cores_* is the store's CPU (every process of it, in cores) while each
// side ran: a single-threaded store near 1.0 is the limit of that side, not the client.
// With QUIZ_BENCH_PEER_BINARY set (another build, say the one before a change), that
// build's service is a third side in the same rounds: peer_ratio is direct time / its
// time, and vs_peer its time / this build's. *_cpu_us/object is each service's CPU per
// object uploaded.
void BM_ImagesServiceVsDirect(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t size = state.range(0);
  const int clients = static_cast<int>(state.range(1));
  KeptAliveUploads uploads(size, clients);
  std::optional<KeptAliveUploads> peerUploads;
  if (world->peer) peerUploads.emplace(size, clients, world->peer->Port());
  struct Side {
    std::string name;
    std::function<bool()> run;
    std::optional<pid_t> pid;  // the service that side goes through
    Clock::duration total{};
    std::vector<Clock::duration> rounds;
    double storeCpu = 0;
    double ownCpu = 0;  // the service's CPU at the start, then what the rounds took
  };
  std::vector<Side> sides;
  sides.push_back(
      {"service", [&] { return uploads.SendFromEach(); }, world->service->Proc().Pid()});
  sides.push_back({"direct",
                   [&] {
                     return DirectSet(std::vector<std::int64_t>(clients, size), true,
                                      "bench/direct/" + world->qid + "/");
                   },
                   std::nullopt});
  if (peerUploads)
    sides.push_back(
        {"peer", [&] { return peerUploads->SendFromEach(); }, world->peer->Proc().Pid()});
  // The side that goes first turns with each round: the store may still be busy with the
  // last request of the round before (writing the object out), and each side should meet
  // that as often as the others.
  std::size_t first = 0;
  const std::vector<pid_t> storePids = StorePids();
  // A service idles while the other sides run, so its CPU over the whole benchmark is its
  // own side's: read once at each end, as the process's count moves in whole ticks (10 ms),
  // which a round's difference would mostly round to nothing.
  for (Side& side : sides)
    if (side.pid) side.ownCpu = benchlib::CpuSeconds(*side.pid);
  for (auto _ : state) {
    bool ok = true;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      Side& side = sides[(first + i) % sides.size()];
      const double storeCpu = StoreCpuSeconds(storePids);
      const auto start = Clock::now();
      ok = side.run() && ok;
      const auto took = Clock::now() - start;
      side.storeCpu += StoreCpuSeconds(storePids) - storeCpu;
      side.total += took;
      side.rounds.push_back(took);
    }
    first = (first + 1) % sides.size();
    if (!ok) {
      state.SkipWithError("an upload failed");
      return;
    }
  }
  for (Side& side : sides)
    if (side.pid) side.ownCpu = benchlib::CpuSeconds(*side.pid) - side.ownCpu;
  const double mib = static_cast<double>(state.iterations() * clients * size) / (1 << 20);
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // The test store stalls now and then (a put taking 20-30 ms instead of 5 after its last
  // byte), on either side alike; the ratio of the median rounds shows the two sides'
  // usual cost without the luck of which side met more stalls.
  const auto median = [](std::vector<Clock::duration> rounds) {
    const auto middle = rounds.begin() + static_cast<std::ptrdiff_t>(rounds.size() / 2);
    std::nth_element(rounds.begin(), middle, rounds.end());
    return *middle;
  };
  const Side& direct = sides[1];
  for (const Side& side : sides) {
    state.counters[side.name + "_MiB/s"] = mib / secs(side.total);
    if (!storePids.empty())
      state.counters["store_cores_" + side.name] = side.storeCpu / secs(side.total);
    if (&side == &direct) continue;
    // The service's own CPU per object: what the uploads cost it beside the store's work.
    state.counters[side.name + "_cpu_us/object"] =
        side.ownCpu * 1e6 / static_cast<double>(state.iterations() * clients);
    const std::string prefix = side.name == "service" ? "" : side.name + "_";
    state.counters[prefix + "ratio"] = secs(direct.total) / secs(side.total);
    state.counters[prefix + "median_ratio"] =
        secs(median(direct.rounds)) / secs(median(side.rounds));
  }
  if (peerUploads) state.counters["vs_peer"] = secs(sides[2].total) / secs(sides[0].total);
}

void SizesAndClients(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {16 * kKiB, 1 * kMiB, 8 * kMiB})
    for (int clients : {1, 32}) b->Args({size, clients});
  b->ArgNames({"bytes", "clients"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The same image uploads through four services side by side, one round of each in turn:
// the default wire, S3_PAYLOAD_SIGNING=signed, S3_CONTENT_MD5=on, and the object headers
// (S3_CONTENT_TYPES=detect with both Cache-Control settings). ratio = default time /
// variant time: 1 is parity; the hashing variants should cost at most their hashing (see
// BM_Sha256 and BM_Md5, per MiB), the headers nothing measurable.
void BM_WireVariants(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t size = state.range(0);
  const int clients = static_cast<int>(state.range(1));
  const std::map<std::string, std::string> variants[] = {
      {},
      {{"S3_PAYLOAD_SIGNING", "signed"}},
      {{"S3_CONTENT_MD5", "on"}},
      {{"S3_CONTENT_TYPES", "detect"},
       {"S3_IMAGE_CACHE_CONTROL", "public, max-age=31536000, immutable"},
       {"S3_CUSTOMIZATION_CACHE_CONTROL", "no-cache"}}};
  std::vector<std::unique_ptr<e2e::Service>> services;
  std::vector<std::unique_ptr<KeptAliveUploads>> uploads;
  for (const auto& env : variants) {
    e2e::ServiceOptions o = world->Options();
    o.extraEnv.insert(env.begin(), env.end());
    services.push_back(std::make_unique<e2e::Service>(o));
    if (!services.back()->WaitReady()) {
      state.SkipWithError("a service did not start");
      return;
    }
    uploads.push_back(std::make_unique<KeptAliveUploads>(size, clients, services.back()->Port()));
    // An untimed round first: a fresh service still asks the bucket's region and opens
    // its connections to the store, which would be charged to whichever variant went first.
    if (!uploads.back()->SendFromEach()) {
      state.SkipWithError("an upload failed");
      return;
    }
  }
  std::vector<Clock::duration> took(uploads.size());
  std::size_t first = 0;
  for (auto _ : state) {
    // Who goes first turns round by round, so each meets a store still busy as often.
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      const std::size_t v = (first + i) % uploads.size();
      const auto start = Clock::now();
      if (!uploads[v]->SendFromEach()) {
        state.SkipWithError("an upload failed");
        return;
      }
      took[v] += Clock::now() - start;
    }
    first = (first + 1) % uploads.size();
  }
  const double mib = static_cast<double>(state.iterations() * clients * size) / (1 << 20);
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["default_MiB/s"] = mib / secs(took[0]);
  state.counters["signed_ratio"] = secs(took[0]) / secs(took[1]);
  state.counters["md5_ratio"] = secs(took[0]) / secs(took[2]);
  state.counters["headers_ratio"] = secs(took[0]) / secs(took[3]);
}

// The hashing the variants add, over 1 MiB: the time per iteration is the cost per MiB.
void Hash1MiB(benchmark::State& state, const EVP_MD* md) {
  const std::string data = Content(kMiB);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * kMiB);
}
void BM_Sha256(benchmark::State& state) {
  Hash1MiB(state, EVP_sha256());
}
void BM_Md5(benchmark::State& state) {
  Hash1MiB(state, EVP_md5());
}

// One request with a 16 MiB script, a 16 MiB style sheet and 8 fonts of 2 MiB.
void BM_Customization(benchmark::State& state) {
  std::vector<Part> parts = {{"quiz", std::nullopt, std::to_string(world->quizId)},
                             {"script", "s.js", Content(16 * kMiB)},
                             {"style", "s.css", Content(16 * kMiB)}};
  for (int i = 0; i < 8; ++i)
    parts.push_back({"fonts", "f" + std::to_string(i), Content(2 * kMiB)});
  const std::string request = FormRequest("/quiz/customization", parts);
  for (auto _ : state) {
    if (!SendFromClients(world->service->Port(), request, 1, 200)) {
      state.SkipWithError("the customization failed");
      return;
    }
  }
}

// The slowest single upload of that request: one 16 MiB object, alone.
void BM_Customization_SlowestSingleUpload(benchmark::State& state) {
  for (auto _ : state) {
    if (!DirectSet({16 * kMiB}, true, "bench/single/" + world->qid + "/")) {
      state.SkipWithError("a put failed");
      return;
    }
  }
}

// The same ten objects put directly, all at once (what the store allows at best) and one
// after another (what the request would take without its concurrency).
void BM_Customization_DirectAllAtOnce(benchmark::State& state) {
  for (auto _ : state) {
    if (!DirectSet(CustomizationSizes(), true, "bench/custom/" + world->qid + "/")) {
      state.SkipWithError("a put failed");
      return;
    }
  }
}
void BM_Customization_DirectOneAfterAnother(benchmark::State& state) {
  for (auto _ : state) {
    if (!DirectSet(CustomizationSizes(), false, "bench/custom/" + world->qid + "/")) {
      state.SkipWithError("a put failed");
      return;
    }
  }
}

// Peak RSS of a fresh service (so that its peak is this load's alone) while `clients`
// send `request` at once. With QUIZ_BENCH_PEER_BINARY set (another build of the service,
// say the one before a change), that binary runs the same load, alternating with this
// build's, and the counters give both peaks and their ratio.
void PeakRss(benchmark::State& state, const std::string& request, int clients) {
  const std::string peer = testlib::Env("QUIZ_BENCH_PEER_BINARY");
  std::vector<std::string> binaries = {""};
  if (!peer.empty()) binaries.insert(binaries.begin(), peer);
  std::vector<long> peaks(binaries.size(), 0);
  for (auto _ : state) {
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      auto options = world->Options();
      options.binary = binaries[b];
      e2e::Service fresh(options);
      if (!fresh.WaitReady()) {
        state.SkipWithError("the service did not start");
        return;
      }
      if (!SendFromClients(fresh.Port(), request, clients, 200)) {
        state.SkipWithError("an upload failed");
        return;
      }
      peaks[b] = std::max(peaks[b], benchlib::PeakRssKiB(fresh.Proc().Pid()));
    }
  }
  const double mine = static_cast<double>(peaks.back()) / 1024.0;
  state.counters["peak_rss_MiB"] = mine;
  if (!peer.empty()) {
    const double theirs = static_cast<double>(peaks.front()) / 1024.0;
    state.counters["peer_peak_rss_MiB"] = theirs;
    state.counters["peak_ratio"] = mine / theirs;
  }
  // The form memory budget (256 MiB by default) and the allowance around it.
  state.counters["limit_MiB"] = 256 + 64;
}

std::string BigImageRequest(std::int64_t size, bool gzip) {
  const std::string boundary = "benchBoundary5f1c";
  e2e::RequestOptions o;
  o.path = "/quiz/putImages";
  o.token = world->token;
  o.body = e2e::MultipartBody(boundary, {{"quiz", std::nullopt, std::to_string(world->quizId)},
                                         {"image", "big.bin", Content(size)}});
  o.contentType = "multipart/form-data; boundary=" + boundary;
  o.gzip = gzip;
  return e2e::BuildRequest(o);
}

void BM_PeakRss_32x60MiB(benchmark::State& state) {
  PeakRss(state, BigImageRequest(60 * kMiB, false), 32);
}

void BM_PeakRss_64x60MiB(benchmark::State& state) {
  PeakRss(state, BigImageRequest(60 * kMiB, false), 64);
}

// Eight small gzip bodies (about 70 KB each) that each decode to a 70 MiB form.
void BM_PeakRss_8xGzip70MiB(benchmark::State& state) {
  PeakRss(state, BigImageRequest(70 * kMiB - 4 * kKiB, true), 8);
}

BENCHMARK(BM_ServiceNoImage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceImages)->Apply(SizesAndClients);
BENCHMARK(BM_ServiceImagesKeepAlive)->Apply(SizesAndClients);
BENCHMARK(BM_DirectPut)->Apply(SizesAndClients);
BENCHMARK(BM_ImagesServiceVsDirect)->Apply(SizesAndClients)->MinTime(2);
BENCHMARK(BM_WireVariants)->Apply(SizesAndClients)->MinTime(4);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Md5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Customization)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Customization_SlowestSingleUpload)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_Customization_DirectAllAtOnce)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_Customization_DirectOneAfterAnother)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(BM_PeakRss_32x60MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakRss_64x60MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakRss_8xGzip70MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World w;
  world = &w;
  if (!w.Start()) {
    std::fprintf(stderr, "service_bench: set QUIZ_TEST_* (bench/service/run.sh does) \n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
