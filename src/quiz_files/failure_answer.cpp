/*
 * Turns a failed request into a status, a body and, in some cases, a log record. Both answer
 * functions fill the request context first and then pass the failure text to Record, which returns
 * at once when the site has no logger. The source location travels along as a parameter, so a
 * record points at the code that asked for the answer.
 */
#include "quiz_files/failure_answer.hpp"

#include "quiz_files/lookup_outcome.hpp"
#include "support/json_writer.hpp"
#include "support/logger.hpp"

namespace quiz_files {
namespace {

std::string Joined(const std::vector<std::string>& errs) {
  std::string out;
  for (const auto& e : errs) {
    // The separator depends on what is already collected, so "a" and "b" give "a; b" with nothing
    // leading or trailing.
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

void Record(const RequestSite& site, support::Level level, std::string_view msg,
            std::int64_t quizId, std::string failure, std::source_location where) {
  if (!site.logger) return;
  site.logger->Log(level, msg,
                   {{"route", std::string(site.route)},
                    {"quiz", std::to_string(quizId)},
                    {"error", std::move(failure)}},
                   where);
}

}  // namespace

void AnswerFailures(http::RequestContext& c, const std::vector<std::string>& errs,
                    const RequestSite& site, std::int64_t quizId, std::source_location where) {
  c.SetStatus(500);
  c.SetBody(support::JsonArray(errs), support::kJsonContentType);
  Record(site, support::Level::kError, "Request failed", quizId, Joined(errs), where);
}

void AnswerLookupFailure(http::RequestContext& c, const core::Error& failure,
                         const RequestSite& site, std::int64_t quizId, std::source_location where) {
  const LookupOutcome outcome = LookupOutcomeOf(failure);
  // LookupOutcomeOf never returns kFound, so this means kNotFound or kRefused.
  const bool lasting = outcome != LookupOutcome::kFailed;
  c.SetStatus(lasting ? 406 : 503);
  if (!lasting) c.AddResponseHeader("Retry-After", "1");
  c.SetBody("not exists quiz id provided " + failure.Text());
  if (outcome == LookupOutcome::kRefused)
    Record(site, support::Level::kWarn, "Quiz lookup refused", quizId, failure.Text(), where);
}

}  // namespace quiz_files
