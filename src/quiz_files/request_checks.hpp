#pragma once
// The checks both upload endpoints run, in order, before anything is opened or written.
// A failed check answers the request itself (status and plain-text body).

#include "core/error.hpp"
#include "http/request_context.hpp"
#include "quiz_files/failure_answer.hpp"
#include "quiz_store/quiz.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quiz_store {
class DAL;
}
namespace form {
class MultipartForm;
}

namespace quiz_files {

struct CheckedRequest {
  const form::MultipartForm* form = nullptr;  // owned by the request
  quiz_store::Quiz quiz;
};

/// The form and the caller's quiz, or nothing when a check failed and the answer is set.
/// When no account id was stored, nothing at all is set (the client gets an empty 200).
boost::asio::awaitable<std::optional<CheckedRequest>> RunRequestChecks(
    http::RequestContext& c, std::shared_ptr<quiz_store::DAL> quizStore, RequestSite site);

/// The metrics slot of the loop `c` is served on; 0 without metrics.
std::size_t MetricsSlot(const FilesMetrics* m, const http::RequestContext& c);

/// A base-10 signed 64-bit number: an optional "+" or "-", then digits only. The failure
/// text names the value and says whether its syntax is invalid or it is out of range.
core::Result<std::int64_t> ParseQuizId(std::string_view text);

}  // namespace quiz_files
