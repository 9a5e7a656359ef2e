// A minute of mixed load on the service, then the proof that nothing was lost: rejected
// requests, image and customization uploads on hundreds of kept-alive connections, plus
// connections that dribble their requests; afterwards every object answered 200 is read
// back from the store and compared byte for byte, and the service's descriptors,
// temporary files and memory are compared with their idle levels after a warm-up.
// bench/load/run.sh starts the database and the store and passes them in QUIZ_TEST_*.

#include "benchlib/cpu.hpp"
#include "benchlib/memory.hpp"
#include "clients.hpp"
#include "content.hpp"
#include "e2e_support.hpp"
#include "ledger.hpp"
#include "probe.hpp"
#include "report.hpp"
#include "storage/asset_writer.hpp"
#include "testlib/service_process.hpp"
#include "token_maker.hpp"
#include "verify.hpp"

#include "core/event_loops.hpp"

#include <boost/asio/io_context.hpp>

#include <openssl/pem.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPhases = 16;

struct Options {
  int seconds = 60;
  int warmup = 20;  // long enough for malloc's arenas to reach their working size
  int threads = 6;
  int rejecters = 150;
  int imageClients = 250;
  int customizers = 100;
  int slow = 200;
  // Seconds between a slow connection's bytes: past the 10 s body limit the service is
  // given, so a dribbled body meets its limit as a dribbled head meets the head limit.
  int slowInterval = 12;
  int imagesPerRequest = 4;
  std::uint64_t maxImage = 8 << 20;
  int verifyConcurrency = 32;
  int settleSeconds = 60;
  // Seconds after the load (warm-up or run) ended that the idle figures are taken, once
  // the service is idle: a quiet service's time to hand memory back.
  int idleAfter = 60;
  int imageRate = 0;  // MiB/s of image bytes in all; 0: unlimited
  std::string store = "s3rver";
  std::string binary = QUIZ_ASSETS_BINARY;
  std::map<std::string, std::string> serviceEnv;  // --service-env=NAME=VALUE, repeatable
  int trimCheck = 0;             // 1: also measure the idle RSS after malloc_trim (needs gdb)
  std::vector<pid_t> storePids;  // --store-pids=PID,PID: their CPU is shown
  int retries = 0;               // of a 503 with Retry-After
  // A fleet started by someone else (bench/fleet/run.sh): the port of its balancer, the
  // file naming its instances (a line "NAME PID PORT TMPDIR" each; rewritten whenever
  // one is started again), the private key whose public half the instances trust, and
  // every database port they may connect to.
  int target = 0;
  std::string instancesFile;
  std::string tokenKey;
  std::vector<int> databasePorts;
  // The names of the run's phases; SIGUSR1 moves the run on to the next one, and one
  // more past the last ends the run before --seconds (then its upper bound).
  std::vector<std::string> phases = {"run"};
};

std::vector<std::string> SplitList(const std::string& value) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t comma = std::min(value.find(',', at), value.size());
    if (comma > at) out.push_back(value.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
      std::fprintf(stderr, "load: expected --name=value, got %s\n", arg.c_str());
      return false;
    }
    const std::string name = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
    struct IntOption {
      const char* name;
      int* target;
    };
    const IntOption ints[] = {{"seconds", &o.seconds},
                              {"warmup", &o.warmup},
                              {"threads", &o.threads},
                              {"rejecters", &o.rejecters},
                              {"image-clients", &o.imageClients},
                              {"customizers", &o.customizers},
                              {"slow", &o.slow},
                              {"slow-interval", &o.slowInterval},
                              {"images-per-request", &o.imagesPerRequest},
                              {"verify-concurrency", &o.verifyConcurrency},
                              {"settle", &o.settleSeconds},
                              {"idle-after", &o.idleAfter},
                              {"image-rate", &o.imageRate},
                              {"trim-check", &o.trimCheck},
                              {"retries", &o.retries},
                              {"target", &o.target}};
    bool known = false;
    for (const auto& opt : ints) {
      if (name != opt.name) continue;
      char* end = nullptr;
      const long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || v < 0 || v > 1000000) {
        std::fprintf(stderr, "load: --%s wants a number, got %s\n", opt.name, value.c_str());
        return false;
      }
      *opt.target = static_cast<int>(v);
      known = true;
    }
    if (name == "max-image") {
      o.maxImage = std::strtoull(value.c_str(), nullptr, 10);
      known = o.maxImage >= 16 * 1024;
    } else if (name == "store") {
      o.store = value;
      known = true;
    } else if (name == "binary") {
      o.binary = value;
      known = true;
    } else if (name == "store-pids") {
      for (const auto& pid : SplitList(value))
        o.storePids.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
      known = true;
    } else if (name == "database-ports") {
      for (const auto& port : SplitList(value)) o.databasePorts.push_back(std::atoi(port.c_str()));
      known = true;
    } else if (name == "phases") {
      o.phases = SplitList(value);
      known = !o.phases.empty() && o.phases.size() <= kMaxPhases;
    } else if (name == "instances") {
      o.instancesFile = value;
      known = true;
    } else if (name == "token-key") {
      o.tokenKey = value;
      known = true;
    } else if (name == "service-env" && value.find('=') != std::string::npos &&
               value.find('=') > 0) {
      o.serviceEnv[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
      known = true;
    }
    if (!known) {
      std::fprintf(stderr, "load: unknown or invalid option %s\n", arg.c_str());
      return false;
    }
  }
  if (o.threads < 1 || o.seconds < 1 || o.imagesPerRequest < 1 || o.slowInterval < 1 ||
      o.verifyConcurrency < 1) {
    std::fprintf(stderr,
                 "load: threads, seconds, images-per-request, slow-interval and "
                 "verify-concurrency must be at least 1\n");
    return false;
  }
  if (o.target > 0 && (o.instancesFile.empty() || o.tokenKey.empty())) {
    std::fprintf(stderr, "load: --target needs --instances and --token-key\n");
    return false;
  }
  return true;
}

// Seven hundred connections and the service's own descriptors need more than the usual
// 1024.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    std::fprintf(stderr, "load: could not raise the descriptor limit: %s\n", std::strerror(errno));
}

std::string Claims(const std::string& account, long exp) {
  return R"({"id":")" + account + R"(","exp":)" + std::to_string(exp) + "}";
}

// The driver's event loops, one per thread, each with the records of its clients.
class Driver {
 public:
  Driver(int threads, std::size_t phases) : loops_(static_cast<unsigned>(threads)) {
    for (int i = 0; i < threads; ++i)
      records_.push_back(std::make_unique<load::ThreadRecords>(phases));
  }
  // The clients use the records: the loops stop first.
  ~Driver() { loops_.Stop(); }
  int Threads() const { return static_cast<int>(loops_.Size()); }
  asio::io_context& Loop(int i) { return loops_.At(static_cast<std::size_t>(i) % loops_.Size()); }
  load::ThreadRecords& Records(int i) {
    return *records_[static_cast<std::size_t>(i) % records_.size()];
  }

  /// The threads' tallies merged, one per phase, and theirs reset; only while no client
  /// runs.
  std::vector<load::Tally> TakePhases() {
    std::vector<load::Tally> all(records_.front()->phases.size());
    for (auto& r : records_)
      for (std::size_t p = 0; p < all.size(); ++p) {
        all[p].Merge(r->phases[p]);
        r->phases[p] = load::Tally();
      }
    return all;
  }
  load::Tally TakeTally() {
    load::Tally all;
    for (const auto& t : TakePhases()) all.Merge(t);
    return all;
  }
  std::vector<load::ExpectedObject> Images() const {
    std::vector<load::ExpectedObject> out;
    for (const auto& r : records_)
      for (const auto& [key, recipe] : r->images) out.push_back({key, recipe, {}});
    return out;
  }

 private:
  core::EventLoops loops_;
  std::vector<std::unique_ptr<load::ThreadRecords>> records_;
};

struct Quizzes {
  load::QuizRef rejected, slow;
  std::vector<load::QuizRef> images, custom;
};

double DriverCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One service process the load reaches, directly or behind a balancer.
struct Instance {
  std::string name;
  pid_t pid = 0;
  int port = 0;
  std::string tmp;  // its TMPDIR
};

// "NAME PID PORT TMPDIR" lines; the file is replaced whole by its writer (a rename), so
// a read sees one version.
std::vector<Instance> ReadInstances(const std::string& path) {
  std::vector<Instance> out;
  std::ifstream in(path);
  Instance i;
  while (in >> i.name >> i.pid >> i.port >> i.tmp) out.push_back(i);
  return out;
}

// The phases of the run, moved on by SIGUSR1 from whoever causes the events; the signal
// past the last phase ends the run (whoever causes the events knows when the last one
// has had its time).
std::atomic<int>* phaseForSignal = nullptr;
int phaseCount = 1;
std::array<std::atomic<std::int64_t>, kMaxPhases> phaseStartNs{};
std::atomic<bool> endAsked{false};
std::atomic<std::int64_t> endAskedNs{0};

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void NextPhase(int) {
  if (phaseForSignal == nullptr) return;
  const int next = phaseForSignal->load() + 1;
  if (next >= phaseCount) {
    if (!endAsked) endAskedNs = SteadyNs();
    endAsked = true;
    return;
  }
  phaseStartNs[static_cast<std::size_t>(next)] = SteadyNs();  // clock_gettime: signal-safe
  phaseForSignal->store(next);
}

// Runs the clients for `seconds` (less when `alive` says the service has ended), sampling
// the instances' RSS into `peaks` (by their position); then lets each client finish its
// request and closes the slow connections.
void RunPhase(Driver& d, load::LoadSetup& setup, const Options& o, const Quizzes& q,
              std::vector<load::CustomLedger>& ledgers, int seconds,
              const std::function<std::vector<Instance>()>& instances,
              const std::function<bool()>& alive, std::vector<std::int64_t>& peaks) {
  load::Flags& f = *setup.flags;
  f.stopLoad = f.stopSlow = f.stopProbe = false;
  f.origin = Clock::now();
  for (int t = 0; t < d.Threads(); ++t) load::SpawnLagProbe(d.Loop(t), setup, d.Records(t));
  int n = 0;  // spreads the clients over the threads
  for (int i = 0; i < o.rejecters; ++i, ++n)
    load::SpawnRejecter(d.Loop(n), setup, d.Records(n), q.rejected, i);
  for (int i = 0; i < o.imageClients; ++i, ++n)
    load::SpawnImageClient(d.Loop(n), setup, d.Records(n), q.images[static_cast<std::size_t>(i)]);
  for (int i = 0; i < o.customizers; ++i, ++n)
    load::SpawnCustomizer(d.Loop(n), setup, d.Records(n), q.custom[static_cast<std::size_t>(i)],
                          ledgers[static_cast<std::size_t>(i)]);
  for (int i = 0; i < o.slow; ++i, ++n)
    load::SpawnSlowClient(d.Loop(n), setup, d.Records(n), q.slow, i % 2 == 1);

  auto sample = [&] {
    const auto now = instances();
    if (peaks.size() < now.size()) peaks.resize(now.size());
    for (std::size_t i = 0; i < now.size(); ++i)
      peaks[i] = std::max(peaks[i], benchlib::RssKiB(now[i].pid));
  };
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && alive() && !endAsked) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  f.stopLoad = true;
  f.stopSlow = true;
  // The probes run on until the last request has ended, so the drain is measured too.
  const auto drainEnd = Clock::now() + setup.requestDeadline + std::chrono::seconds(10);
  while (f.running.load() > d.Threads() && Clock::now() < drainEnd) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (f.running.load() > d.Threads())
    std::fprintf(stderr, "load: %d clients still running after the drain\n",
                 f.running.load() - d.Threads());
  f.stopProbe = true;
  while (f.running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Waits until the service holds no client connection and no temporary file any more
// (it closes them as requests end, so this is the event to wait for); true when it did
// within `limit`.
bool WaitIdle(pid_t pid, const load::Ports& ports, const std::string& tmp,
              std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const load::FdCensus c = load::TakeCensus(pid, ports, tmp);
    if (c.clientSockets == 0 && c.tempFiles == 0 && load::DirectoryEntries(tmp) == 0) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int PortOf(const std::string& endpoint) {
  return std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1);
}

load::Ports PortsOf(const Instance& i, const load::StoreAccess& store,
                    const std::vector<int>& databases) {
  return {i.port, PortOf(store.endpoint), databases};
}

// The instance's idle figures: before the run (`after` false) or after it, the load
// having ended at `loadEnded`.
void TakeIdle(const Instance& i, const load::Ports& ports, const Options& o, bool after,
              Clock::time_point loadEnded, load::ServiceFigures& f) {
  const bool settled = WaitIdle(i.pid, ports, i.tmp, std::chrono::seconds(o.settleSeconds));
  std::this_thread::sleep_until(loadEnded + std::chrono::seconds(o.idleAfter));
  const load::FdCensus census = load::TakeCensus(i.pid, ports, i.tmp);
  const std::int64_t rss = benchlib::RssKiB(i.pid);
  const load::RssBreakdown memory = load::BreakDownRss(i.pid);
  std::optional<std::int64_t> trimmed;
  if (o.trimCheck) trimmed = load::RssAfterMallocTrim(i.pid);
  if (!after) {
    f.settled = settled;
    f.idleBefore = census;
    f.rssBeforeKiB = rss;
    f.memoryBefore = memory;
    f.trimmedBeforeKiB = trimmed;
    return;
  }
  f.settled = settled && f.settled;
  f.idleAfter = census;
  f.tempEntriesAfter = load::DirectoryEntries(i.tmp);
  f.rssAfterKiB = rss;
  f.memoryAfter = memory;
  f.trimmedAfterKiB = trimmed;
}

auth::testing::Pkey ReadPrivateKey(const std::string& path) {
  auth::testing::Pkey key;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  const bool fleet = o.target > 0;
  const std::string pgUrl = testlib::Env("QUIZ_TEST_POSTGRES_URL");
  const load::StoreAccess store{
      testlib::Env("QUIZ_TEST_S3_ENDPOINT"), testlib::Env("QUIZ_TEST_S3_ACCESS_KEY"),
      testlib::Env("QUIZ_TEST_S3_SECRET_KEY"), std::string(storage::kBucket)};
  if (pgUrl.empty() || store.endpoint.empty()) {
    std::fprintf(stderr,
                 "load: set QUIZ_TEST_POSTGRES_URL and QUIZ_TEST_S3_* "
                 "(bench/load/run.sh does)\n");
    return 2;
  }
  RaiseFileLimit();
  if (o.databasePorts.empty())
    o.databasePorts.push_back(std::atoi(testlib::Env("QUIZ_TEST_POSTGRES_PORT").c_str()));

  // Tokens: valid ones, ones signed by a key the service does not know, expired ones.
  auto key = fleet ? ReadPrivateKey(o.tokenKey) : auth::testing::GenerateRsaKey();
  if (!key) {
    std::fprintf(stderr, "load: cannot read a private key from %s\n", o.tokenKey.c_str());
    return 2;
  }
  auto stranger = auth::testing::GenerateRsaKey();
  const std::string account = e2e::NewAccountId();
  const long now = static_cast<long>(std::time(nullptr));
  load::Tokens tokens;
  tokens.valid = auth::testing::MakeToken(key.get(), "RS256", Claims(account, now + 86400));
  tokens.badSignature =
      auth::testing::MakeToken(stranger.get(), "RS256", Claims(account, now + 86400));
  tokens.expired = auth::testing::MakeToken(key.get(), "RS256", Claims(account, now - 60));

  // A quiz of its own for every uploading client, so each customization key has one
  // writer whose requests follow one another.
  e2e::QuizRows rows;
  if (!rows.Ok()) return 1;
  auto quiz = [&] {
    auto [id, qid] = rows.Insert(account);
    return load::QuizRef{id, qid};
  };
  Quizzes q;
  q.rejected = quiz();
  q.slow = quiz();
  for (int i = 0; i < o.imageClients; ++i) q.images.push_back(quiz());
  for (int i = 0; i < o.customizers; ++i) q.custom.push_back(quiz());
  std::vector<load::CustomLedger> ledgers(static_cast<std::size_t>(o.customizers));

  char tmpl[] = "/tmp/quiz-load.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl, tmp = work + "/tmp";
  std::filesystem::create_directory(tmp);
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"IS_PROD", "false"},
      {"IS_PROD_LOG", "true"},
      {"POSTGRES_URL", pgUrl},
      {"S3_ENDPOINT", store.endpoint},
      {"S3_ACCESS_KEY", store.accessKey},
      {"S3_SECRET_KEY", store.secretKey},
      {"CLIENT_HTTP_URL", "127.0.0.1:0"},
      {"PUBLIC_ACCESS_SECRET_KEY", auth::testing::SpkiPem(key.get())},
      {"TMPDIR", tmp},
      // Time limits for slow clients; a service without them ignores these.
      {"HTTP_HEADER_TIMEOUT", "10s"},
      {"HTTP_BODY_TIMEOUT", "10s"}};
  for (const auto& [k, v] : o.serviceEnv) env[k] = v;
  std::unique_ptr<testlib::ServiceProcess> service;
  if (!fleet) {
    service = std::make_unique<testlib::ServiceProcess>(
        testlib::ServiceProcessOptions{env, o.binary, work, /*outputToFiles=*/true});
    if (!service->WaitReady(std::chrono::seconds(30))) {
      std::fprintf(stderr, "load: the service did not start; its standard error:\n%s\n",
                   service->Proc().Stderr().c_str());
      std::error_code ec;
      std::filesystem::remove_all(work, ec);
      return 1;
    }
  }
  const std::function<std::vector<Instance>()> instances = [&]() -> std::vector<Instance> {
    if (fleet) return ReadInstances(o.instancesFile);
    return {{"service", service->Proc().Pid(), service->Port(), tmp}};
  };
  const std::function<bool()> alive = [&] { return fleet || service->Proc().Running(); };
  const std::vector<Instance> first = instances();
  if (first.empty()) {
    std::fprintf(stderr, "load: no instance listed in %s\n", o.instancesFile.c_str());
    return 2;
  }
  const int port = fleet ? o.target : first.front().port;

  load::ContentPool pool(o.maxImage);
  load::Flags flags;
  load::LoadSetup setup;
  setup.port = port;
  setup.pool = &pool;
  setup.tokens = tokens;
  setup.flags = &flags;
  setup.slowInterval = std::chrono::seconds(o.slowInterval);
  setup.maxImage = o.maxImage;
  setup.maxImagesPerRequest = o.imagesPerRequest;
  setup.imageBytesPerSecondPerThread = o.imageRate * 1048576.0 / o.threads;
  setup.retries = o.retries;
  Driver driver(o.threads, o.phases.size());
  const int connections = o.rejecters + o.imageClients + o.customizers;

  std::printf("load: %s on port %d, store %s (%s); %d connections + %d slow, %d driver threads\n",
              fleet
                  ? ("balancer in front of " + std::to_string(first.size()) + " instances").c_str()
                  : ("service pid " + std::to_string(first.front().pid)).c_str(),
              port, o.store.c_str(), store.endpoint.c_str(), connections, o.slow, o.threads);
  load::RunSummary s;
  s.store = o.store;
  s.seconds = o.seconds;
  s.connections = connections;
  s.slowConnections = o.slow;
  s.driver.threads = o.threads;
  s.servicesExternal = fleet;
  std::vector<std::int64_t> peaks;

  if (o.warmup > 0) {
    std::printf("load: warming up for %d s\n", o.warmup);
    std::fflush(stdout);
    RunPhase(driver, setup, o, q, ledgers, o.warmup, instances, alive, peaks);
    const load::Tally warm = driver.TakeTally();
    if (warm.UnexpectedCount() > 0)
      std::printf("load: %llu unexpected answers during the warm-up (counted below)\n",
                  static_cast<unsigned long long>(warm.UnexpectedCount()));
    s.tally.unexpected = warm.unexpected;
  }
  const std::vector<Instance> before = instances();
  s.services.resize(before.size());
  const auto warmupEnd = Clock::now();
  for (std::size_t i = 0; i < before.size(); ++i) {
    s.services[i].name = before[i].name;
    TakeIdle(before[i], PortsOf(before[i], store, o.databasePorts), o, false, warmupEnd,
             s.services[i]);
  }

  auto storeCpu = [&] {
    double sum = 0;
    for (pid_t p : o.storePids) sum += benchlib::CpuSeconds(p);
    return sum;
  };
  std::vector<double> cpu0;
  for (const auto& i : before) {
    cpu0.push_back(benchlib::CpuSeconds(i.pid));
    benchlib::ResetPeakRss(i.pid);
  }
  const double driverCpu0 = DriverCpuSeconds(), storeCpu0 = storeCpu();
  peaks.assign(before.size(), 0);
  phaseCount = static_cast<int>(o.phases.size());
  phaseForSignal = &flags.phase;
  flags.phase = 0;
  const auto runStart = Clock::now();
  phaseStartNs[0] = SteadyNs();
  std::signal(SIGUSR1, NextPhase);
  std::printf("load: running for %d s\n", o.seconds);
  std::fflush(stdout);
  RunPhase(driver, setup, o, q, ledgers, o.seconds, instances, alive, peaks);
  const auto runEnd = Clock::now();
  std::signal(SIGUSR1, SIG_IGN);
  // A run ended by the signal lasted until the signal, not --seconds: rates are per the
  // seconds it ran.
  if (endAsked)
    s.seconds = static_cast<double>(endAskedNs - runStart.time_since_epoch().count()) / 1e9;
  const std::vector<Instance> after = instances();
  for (std::size_t i = 0; i < s.services.size() && i < after.size(); ++i) {
    load::ServiceFigures& f = s.services[i];
    const bool same = after[i].pid == before[i].pid;
    f.ranThroughout = fleet ? ::kill(after[i].pid, 0) == 0 : service->Proc().Running();
    f.peakRssKiB = std::max(peaks[i], same ? benchlib::PeakRssKiB(after[i].pid) : 0);
    // A process that has ended has no figures left to read; one started anew, only its own.
    f.cpuSeconds = f.ranThroughout ? benchlib::CpuSeconds(after[i].pid) - (same ? cpu0[i] : 0) : 0;
  }
  s.driver.cpuSeconds = DriverCpuSeconds() - driverCpu0;
  if (!o.storePids.empty()) s.storeCpuSeconds = storeCpu() - storeCpu0;
  std::vector<load::Tally> phases = driver.TakePhases();
  load::Tally main;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    main.Merge(phases[p]);
    const std::int64_t from = phaseStartNs[p];
    const std::int64_t to =
        p + 1 < phases.size() && phaseStartNs[p + 1] != 0
            ? phaseStartNs[p + 1].load()
            : std::chrono::duration_cast<std::chrono::nanoseconds>(runEnd.time_since_epoch())
                  .count();
    const double seconds = from == 0 ? 0 : static_cast<double>(to - from) / 1e9;
    if (from != 0)
      std::printf("load: phase \"%s\" from %.1f s to %.1f s\n", o.phases[p].c_str(),
                  static_cast<double>(from - runStart.time_since_epoch().count()) / 1e9,
                  static_cast<double>(to - runStart.time_since_epoch().count()) / 1e9);
    s.phases.push_back({o.phases[p], seconds, std::move(phases[p])});
  }
  for (const auto& [what, n] : s.tally.unexpected) main.unexpected[what] += n;
  s.tally = std::move(main);

  for (std::size_t i = 0; i < s.services.size() && i < after.size(); ++i) {
    load::ServiceFigures& f = s.services[i];
    // The pool's default bound (pool_max_conns is not set here): max(4, hardware threads).
    f.databasePoolBound = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
    // One event loop per CPU the service may use, each keeping up to 64 idle connections
    // to the store; the machine's count bounds it.
    f.storeIdleBound = 64 * static_cast<int>(std::thread::hardware_concurrency());
    if (f.ranThroughout)
      TakeIdle(after[i], PortsOf(after[i], store, o.databasePorts), o, true, runEnd, f);
    if (after[i].pid != before[i].pid) f.name += " (started again during the run)";
  }

  std::printf("load: reading the objects back\n");
  std::fflush(stdout);
  std::vector<load::ExpectedObject> expected = driver.Images();
  std::set<std::string> confirmed;
  for (const auto& e : expected) confirmed.insert(e.key);
  for (const auto& l : ledgers) {
    l.AppendTo(expected);
    l.ConfirmedKeys(confirmed);
  }
  s.expectedObjects = expected.size();
  s.verified = load::VerifyObjects(store, pool, expected, o.verifyConcurrency);
  s.rejectedKeys =
      load::CountKeys(store, "tolvaimages/" + q.rejected.qid + "/", s.rejectedKeysError);
  std::vector<std::string> prefixes;
  for (const auto& image : q.images) prefixes.push_back("tolvaimages/" + image.qid + "/");
  for (const auto& custom : q.custom) {
    prefixes.push_back("tolvascript/" + custom.qid + ".js");
    prefixes.push_back("tolvastyle/" + custom.qid + ".css");
    prefixes.push_back("tolvafonts/" + custom.qid + "/");
  }
  s.strays = load::FindStrays(store, prefixes, confirmed);

  if (!fleet) s.services.front().exitStatus = service->Stop(std::chrono::seconds(20));
  const bool ok = load::PrintReport(s);
  if (!fleet) {
    const std::string errors = service->Proc().Stderr();
    if (!errors.empty())
      std::printf("\nthe service's standard error (last 2000 bytes):\n%s\n",
                  errors.substr(errors.size() > 2000 ? errors.size() - 2000 : 0).c_str());
  }
  service.reset();
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return ok ? 0 : 1;
}
