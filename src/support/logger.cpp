#include "support/logger.hpp"

#include "support/logger_format.hpp"

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace support {
namespace {

using Clock = std::chrono::system_clock;

// Production sampling: per level and message, within each one-second interval (opened
// by the first record of that key) the first kFirst records pass, then every
// kThereafter-th one.
constexpr std::int64_t kFirst = 100;
constexpr std::int64_t kThereafter = 100;
constexpr auto kTick = std::chrono::seconds(1);
// Keys whose interval has ended are dropped once the table grows past this, so that a
// stream of distinct messages cannot grow it without bound.
constexpr std::size_t kPruneAbove = 1024;

class Sampler {
 public:
  // Caller holds the logger's lock.
  bool Allow(Level level, std::string_view msg, Clock::time_point now) {
    auto& counters = counters_[static_cast<std::size_t>(level)];
    auto it = counters.find(msg);
    if (it == counters.end()) {
      if (counters.size() >= kPruneAbove) Prune(counters, now);
      it = counters.emplace(std::string(msg), Counter{}).first;
    }
    Counter& c = it->second;
    if (c.count == 0 || now >= c.resetAt) {
      c.resetAt = now + kTick;
      c.count = 0;
    }
    std::int64_t n = ++c.count;
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

 private:
  struct Counter {
    Clock::time_point resetAt;
    std::int64_t count = 0;
  };
  using Counters = std::map<std::string, Counter, std::less<>>;
  static void Prune(Counters& counters, Clock::time_point now) {
    std::erase_if(counters, [now](const auto& kv) { return now >= kv.second.resetAt; });
  }
  std::array<Counters, static_cast<std::size_t>(Level::kFatal) + 1> counters_;
};

class StructuredLogger final : public Logger {
 public:
  StructuredLogger(Mode mode, std::FILE* out, Sampling sampling)
      : mode_(mode), out_(out), sampled_(sampling == Sampling::kSampled) {}

  void Log(Level level, std::string_view msg, std::vector<Field> fields,
           std::source_location where) override {
    bool production = mode_ == Mode::kProduction;
    if (production && level < Level::kInfo) return;
    LogRecord r;
    r.level = level;
    r.time = Clock::now();
    r.msg = msg;
    r.fields = &fields;
    if (production && sampled_) {
      std::lock_guard lock(mu_);
      if (!sampler_.Allow(level, msg, r.time)) return;
    }
    r.caller = CallerText(where);
    if (level >= Level::kError) r.stack = CaptureStack();
    std::string line = production ? FormatProductionRecord(r) : FormatDevelopmentRecord(r);
    line += '\n';
    std::lock_guard lock(mu_);
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() && out_ != stderr) {
      std::fputs("logger: write failed\n", stderr);
    }
    std::fflush(out_);
  }

 private:
  const Mode mode_;
  std::FILE* const out_;
  const bool sampled_;
  std::mutex mu_;
  Sampler sampler_;
};

}  // namespace

core::Result<std::shared_ptr<Logger>> Logger::New(Mode mode, std::FILE* out, Sampling sampling) {
  if (out == nullptr) return core::Error("logger: no output stream");
  return std::shared_ptr<Logger>(std::make_shared<StructuredLogger>(mode, out, sampling));
}

}  // namespace support
