#pragma once
// The load's clients, each one coroutine on the event loop of one driver thread:
// rejected requests, image uploads, customization uploads, connections that dribble
// their request, and a probe of the loop's own lateness. A client works until its stop
// flag is set and then ends after its current request.

#include "content.hpp"
#include "ledger.hpp"
#include "stats.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace load {

struct Tokens {
  std::string valid;
  std::string badSignature;  // signed by a key the service does not know
  std::string expired;       // signed by the right key, "exp" in the past
};

struct QuizRef {
  std::int64_t id = 0;
  std::string qid;
};

struct Flags {
  std::atomic<bool> stopLoad{false};
  std::atomic<bool> stopSlow{false};
  std::atomic<bool> stopProbe{false};
  std::atomic<int> running{0};  // clients and probes not yet ended
  /// The phase of the run that requests starting now belong to (an index into
  /// ThreadRecords::phases); moved on from outside while the load runs.
  std::atomic<int> phase{0};
  /// When the run began; set before the clients are spawned.
  std::chrono::steady_clock::time_point origin{};
};

/// Shared by every client; only read while the load runs.
struct LoadSetup {
  int port = 0;
  ContentPool* pool = nullptr;  // thread-safe: it hands out serials atomically
  Tokens tokens;
  Flags* flags = nullptr;
  std::chrono::seconds requestDeadline{180};
  std::chrono::seconds slowInterval{2};
  std::uint64_t maxImage = 8 << 20;
  int maxImagesPerRequest = 4;
  /// Image bytes each driver thread may send per second; 0: as fast as answered. For
  /// stores that hold objects in memory, whose room a minute of full speed exceeds.
  double imageBytesPerSecondPerThread = 0;
  /// How often a request answered 503 with Retry-After is sent again, after waiting as
  /// the answer asks (5 s at most), as a well-behaved client does; 0: never.
  int retries = 0;
};

/// One driver thread's own records; touched by that thread's clients only.
struct ThreadRecords {
  explicit ThreadRecords(std::size_t phaseCount) : phases(phaseCount) {}
  /// The tally of the given phase (Flags::phase); the last one past the end.
  Tally& At(int phase) {
    return phases[std::min(static_cast<std::size_t>(phase), phases.size() - 1)];
  }
  std::vector<Tally> phases;                                 // at least one
  std::vector<std::pair<std::string, Recipe>> images;        // key and bytes of each 200'd image
  std::chrono::steady_clock::time_point imagesPacedUntil{};  // see imageBytesPerSecondPerThread
};

void SpawnRejecter(boost::asio::io_context& io, const LoadSetup& s, ThreadRecords& rec,
                   QuizRef quiz, int index);
void SpawnImageClient(boost::asio::io_context& io, const LoadSetup& s, ThreadRecords& rec,
                      QuizRef quiz);
void SpawnCustomizer(boost::asio::io_context& io, const LoadSetup& s, ThreadRecords& rec,
                     QuizRef quiz, CustomLedger& ledger);
/// Dribbles the head (`body` false) or, after a whole head, the body, one byte every
/// slowInterval, and opens a new connection whenever the service closed the last one.
void SpawnSlowClient(boost::asio::io_context& io, const LoadSetup& s, ThreadRecords& rec,
                     QuizRef quiz, bool body);
/// Runs until stopProbe, counted among the running like the clients.
void SpawnLagProbe(boost::asio::io_context& io, const LoadSetup& s, ThreadRecords& rec);

}  // namespace load
