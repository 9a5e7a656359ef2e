// 60 MiB multipart uploads through the server over loopback, by 1 to 8 clients at once.
// The route opens every file part and reads it through, as the asset writer would. The
// clients send from one small buffer, so the process's peak RSS is the server's: the
// "peak_rss_MiB" counter (VmHWM, reset before each run) should stay under
// 64 MiB + 16 MiB per concurrent upload.

#include "app/large_blocks.hpp"
#include "benchlib/memory.hpp"
#include "core/event_loops.hpp"
#include "form/multipart_form.hpp"
#include "http/server.hpp"
#include "testlib/http_client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// This is 62914560 bytes, the number the route has to answer with as text.
constexpr std::size_t kFileSize = 60u << 20;
constexpr std::string_view kBoundary = "bench-boundary-7d1c";

asio::awaitable<core::Status> Upload(http::RequestContext& req) {
  auto form = req.Form();
  if (!form) co_return http::StatusFailure(req, 400, form.error().Text());
  std::int64_t total = 0;
  std::vector<char> chunk(1 << 20);
  for (const auto* file : (*form)->Files("image")) {
    auto stream = file->Open();
    if (!stream) co_return stream.error();
    for (std::int64_t off = 0;;) {
      auto n = (*stream)->ReadAt(off, chunk);
      if (!n) co_return n.error();
      if (*n == 0) break;
      off += static_cast<std::int64_t>(*n);
      total += static_cast<std::int64_t>(*n);
    }
  }
  req.SetBody(std::to_string(total));
  co_return core::Ok();
}

class BenchController final : public http::Controller {
 public:
  std::string Name() const override { return "b"; }
  void Register(http::Router& router) override { router.Put("/upload", Upload); }
};

struct Service {
  // One loop per hardware thread, each run by one thread, as in the service.
  core::EventLoops loops{std::max(2u, std::thread::hardware_concurrency())};
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;  // 0: Listen failed

  Service() {
    app::ReturnLargeBlocksToTheSystem();  // as the service does at start
    http::ServerConfig config;
    config.Controllers = {std::make_shared<BenchController>()};
    config.Loops = loops.Loops();
    server = http::NewServer(std::move(config), http::ServerOptions{});
    if (auto listening = server->Listen("127.0.0.1:0"); listening) port = *listening;
  }
  ~Service() {
    (void)server->Shutdown(core::Context::Background().WithTimeout(10s));
    (void)server->Wait();
    loops.Stop();
  }
};

bool UploadOnce(std::uint16_t port, const std::string& chunk) {
  const std::string head =
      "Content-Disposition: form-data; name=\"image\"; filename=\"big.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string open = "--" + std::string(kBoundary) + "\r\n" + head;
  const std::string close = "\r\n--" + std::string(kBoundary) + "--\r\n";
  // The body is streamed, so its length is worked out beforehand: the part's opening, the file and
  // the closing boundary.
  const std::size_t length = open.size() + kFileSize + close.size();
  testlib::HttpClient client(port, 60s);
  if (!client.Send("PUT /b/upload HTTP/1.1\r\nHost: bench\r\nContent-Type: multipart/form-data; "
                   "boundary=" +
                   std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(length) +
                   "\r\n\r\n" + open))
    return false;
  // A 1 MiB chunk goes out 60 times; the min would shorten the last piece if the chunk size did
  // not divide the file size.
  for (std::size_t sent = 0; sent < kFileSize; sent += chunk.size())
    if (!client.Send(std::string_view(chunk).substr(0, std::min(chunk.size(), kFileSize - sent))))
      return false;
  if (!client.Send(close)) return false;
  auto res = client.ReadResponse();
  return res && res->status == 200 && res->body == std::to_string(kFileSize);
}

void BM_Upload60MiB(benchmark::State& state) {
  static Service service;
  const int clients = static_cast<int>(state.range(0));
  const std::string chunk(1 << 20, 'x');
  benchlib::ResetPeakRss();
  bool ok = true;
  for (auto _ : state) {
    std::vector<std::thread> senders;
    senders.reserve(static_cast<std::size_t>(clients));
    std::atomic<int> failures{0};
    for (int i = 0; i < clients; ++i)
      senders.emplace_back([&] {
        if (!UploadOnce(service.port, chunk)) ++failures;
      });
    for (auto& t : senders) t.join();
    ok = ok && failures == 0;
  }
  if (!ok) state.SkipWithError("an upload failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * clients *
                          static_cast<std::int64_t>(kFileSize));
  state.counters["peak_rss_MiB"] = static_cast<double>(benchlib::PeakRssKiB()) / 1024.0;
  state.counters["budget_MiB"] = 64.0 + 16.0 * clients;
}

// The work happens on the sender and server threads, so wall time is measured rather than the CPU
// time of the benchmark's own thread.
BENCHMARK(BM_Upload60MiB)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
