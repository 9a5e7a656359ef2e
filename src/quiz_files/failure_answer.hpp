#pragma once
// The failure answers shared by both upload endpoints, and the records they leave in
// the log: one error record for every 500, one warning for a lookup refused for a
// reason other than a missing quiz, one warning for a lookup answered 503 (at most a few
// a second per kind of failure). Every record carries the request's id fields.

#include "core/error.hpp"
#include "http/request_context.hpp"
#include "support/log_limit.hpp"

#include <array>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace support {
class Logger;
}

namespace quiz_files {

class FilesMetrics;
class UploadLimit;

/// Which endpoint answers, and where its records go (no logger: none are written).
/// The limits on "Quiz lookup unavailable" records: per kind of failure, at most a few a
/// second, since a store that is down fails every request the same way. Shared by the
/// loops of one controller (the limits are lock-free).
class UnavailableWarnings {
 public:
  static constexpr std::uint32_t kPerSecond = 5;
  support::LogLimit& Of(core::ErrorKind kind);

 private:
  std::array<support::LogLimit, static_cast<std::size_t>(core::ErrorKind::kExhausted) + 1> limits_{
      support::LogLimit(kPerSecond), support::LogLimit(kPerSecond), support::LogLimit(kPerSecond),
      support::LogLimit(kPerSecond), support::LogLimit(kPerSecond), support::LogLimit(kPerSecond),
      support::LogLimit(kPerSecond)};
};

struct RequestSite {
  support::Logger* logger = nullptr;
  std::string_view route;                      // "PUT /quiz/putImages"
  FilesMetrics* metrics = nullptr;             // null: nothing is counted
  UploadLimit* uploadLimit = nullptr;          // null: uploads are not limited
  UnavailableWarnings* unavailable = nullptr;  // null: those records are not limited
};

/// 500 with the request's failure texts as a JSON array, in list order; logs the error
/// record "Request failed" with the route, the quiz id, the failures, the status and the
/// time since the request began.
void AnswerFailures(http::RequestContext& c, const std::vector<std::string>& errs,
                    const RequestSite& site, std::int64_t quizId,
                    std::source_location where = std::source_location::current());

/// The answer to a failed quiz lookup, "not exists quiz id provided " and the failure's
/// text: 406 when the store found no such quiz of the account or could not handle the
/// values (asking again gives the same answer), else 503 with Retry-After, since the
/// store was unavailable (unreachable, failing, closing, timed out) or the request was
/// cancelled. A 406 for any reason but a missing quiz also logs a warning record; a 503
/// logs "Quiz lookup unavailable" with the failure, the status and the time taken, unless
/// more than a few of its kind of failure came this second: the next one written says
/// how many were not ("not_logged"; the limits of `site.unavailable`).
void AnswerLookupFailure(http::RequestContext& c, const core::Error& failure,
                         const RequestSite& site, std::int64_t quizId,
                         std::source_location where = std::source_location::current());

}  // namespace quiz_files
