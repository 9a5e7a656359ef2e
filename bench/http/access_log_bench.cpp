// Cost of one access record as the service writes it (LogAccess through the unsampled
// production logger: the record's fields, its JSON line, the lock, the write and flush,
// here to /dev/null), next to building the answer head of the same request, which every
// request pays already. Rounds alternate between the two; the table gives nanoseconds
// per request and the ratio. Goal: the record under 2 µs.
//
//   build/bench/http/access_log_bench [requests per round]

#include "core/context.hpp"
#include "http/access_log.hpp"
#include "http/answer_head.hpp"
#include "http/server_request.hpp"
#include "support/logger.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

http::AccessRecord SampleRecord() {
  http::AccessRecord r;
  r.method = "PUT";
  r.route = "/quiz/putImages";
  r.status = 200;
  r.requestBytes = 48213;
  r.answerBytes = 171;
  r.duration = std::chrono::microseconds(18342);
  r.ids = {{"request_id", "cr3q1f9g6g4lc9ed2aj0"},
           {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
           {"trace_id", "4bf92f3577b34da6a3ce929d0e0e4736"}};
  r.remote = "10.1.2.3:51234";
  r.added = {{"account", "5f0c9a4e-2d7b-4e0a-9d7e-3c1f2b6a8e11"}, {"quiz", "9182736455"}};
  return r;
}

template <class Work>
double NanosPer(long n, Work work) {
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) work();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  std::FILE* out = std::fopen("/dev/null", "w");
  if (out == nullptr) {
    std::perror("/dev/null");
    return 1;
  }
  auto logger = support::Logger::New(support::Logger::Mode::kProduction, out,
                                     support::Logger::Sampling::kUnsampled);
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().Text().c_str());
    return 1;
  }
  const auto access = SampleRecord();
  http::ServerRequest answer("PUT", "/quiz/putImages", {}, core::Context::Background());
  answer.SetBody(R"({"a.png":"tolvaimages/9182736455/cr3q1f9g6g4lc9ed2aj1.png"})",
                 "application/json");
  answer.AddResponseHeader("X-Request-Id", "cr3q1f9g6g4lc9ed2aj0");
  std::string head;
  std::size_t sink = 0;

  std::printf("%-6s %14s %14s %8s\n", "round", "record ns", "head ns", "ratio");
  double recordSum = 0;
  double headSum = 0;
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const double record = NanosPer(n, [&] { http::LogAccess(**logger, access); });
    const double built =
        NanosPer(n, [&] { sink += http::BuildAnswerHead(head, answer, true).size(); });
    recordSum += record;
    headSum += built;
    std::printf("%-6d %14.0f %14.0f %8.2f\n", round, record, built, record / built);
  }
  std::printf("%-6s %14.0f %14.0f %8.2f\n", "mean", recordSum / kRounds, headSum / kRounds,
              recordSum / headSum);
  std::printf("goal: record under 2000 ns: %s\n", recordSum / kRounds < 2000 ? "met" : "missed");
  std::fclose(out);
  return sink == 0 ? 1 : 0;
}
