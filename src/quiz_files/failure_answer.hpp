#pragma once
// The failure answers shared by both upload endpoints, and the records they leave in
// the log: one error record for every 500, one warning for a lookup refused for a
// reason other than a missing quiz.

#include "core/error.hpp"
#include "http/request_context.hpp"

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
struct RequestSite {
  support::Logger* logger = nullptr;
  std::string_view route;              // "PUT /quiz/putImages"
  FilesMetrics* metrics = nullptr;     // null: nothing is counted
  UploadLimit* uploadLimit = nullptr;  // null: uploads are not limited
};

/// 500 with the request's failure texts as a JSON array, in list order; logs the error
/// record "Request failed" with the route, the quiz id and the failures.
void AnswerFailures(http::RequestContext& c, const std::vector<std::string>& errs,
                    const RequestSite& site, std::int64_t quizId,
                    std::source_location where = std::source_location::current());

/// The answer to a failed quiz lookup, "not exists quiz id provided " and the failure's
/// text: 406 when the store found no such quiz of the account or could not handle the
/// values (asking again gives the same answer), else 503 with Retry-After, since the
/// store was unavailable (unreachable, failing, closing, timed out) or the request was
/// cancelled. A 406 for any reason but a missing quiz also logs a warning record.
void AnswerLookupFailure(http::RequestContext& c, const core::Error& failure,
                         const RequestSite& site, std::int64_t quizId,
                         std::source_location where = std::source_location::current());

}  // namespace quiz_files
