/*
 * Sets the response for failed uploads and failed quiz lookups, then logs what the failure calls
 * for. AnswerFailures gives a 500 and an error record; AnswerLookupFailure classifies the failure
 * first, and status, retry header and logging follow from that class. Both pass through Record,
 * which puts the shared fields around the specific ones. The answer is set before any logging, so
 * it does not depend on a logger being there.
 */
#include "quiz_files/failure_answer.hpp"

#include "http/access_log.hpp"
#include "quiz_files/lookup_outcome.hpp"
#include "support/json_writer.hpp"
#include "support/logger.hpp"

#include <array>
#include <chrono>

namespace quiz_files {
namespace {

std::string Joined(const std::vector<std::string>& errs) {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

// The request's own fields (the failure's route and quiz, then what else `msg` adds),
// then those that name the request.
void Record(const http::RequestContext& c, const RequestSite& site, support::Level level,
            std::string_view msg, std::int64_t quizId, std::vector<support::Field> more,
            std::source_location where) {
  if (!site.logger) return;
  std::vector<support::Field> fields{{"route", std::string(site.route)},
                                     {"quiz", std::to_string(quizId)}};
  for (auto& f : more) fields.push_back(std::move(f));
  for (const auto& [key, value] : c.IdFields()) fields.push_back({key, value});
  site.logger->Log(level, msg, std::move(fields), where);
}

// Time since the request's head began to arrive, when a server says so.
std::vector<support::Field> StatusAndDuration(const http::RequestContext& c, int status) {
  std::vector<support::Field> fields{{"status", std::to_string(status)}};
  // A default time point means no start was noted; subtracting it would give the time since the
  // clock's epoch, so the duration is left out.
  if (c.Started() != std::chrono::steady_clock::time_point{})
    fields.push_back(
        {"duration_ms", http::Milliseconds(std::chrono::steady_clock::now() - c.Started())});
  return fields;
}

}  // namespace

support::LogLimit& UnavailableWarnings::Of(core::ErrorKind kind) {
  // The kind's numeric value is the index, and at() throws for one out of range. Each kind has its
  // own limit, so a burst of one does not use up another's.
  return limits_.at(static_cast<std::size_t>(kind));
}

void AnswerFailures(http::RequestContext& c, const std::vector<std::string>& errs,
                    const RequestSite& site, std::int64_t quizId, std::source_location where) {
  c.SetStatus(500);
  c.SetBody(support::JsonArray(errs), support::kJsonContentType);
  auto more = StatusAndDuration(c, 500);
  // Inserted in front so the record reads route, quiz, error, status, then the duration if known.
  more.insert(more.begin(), {"error", Joined(errs)});
  Record(c, site, support::Level::kError, "Request failed", quizId, std::move(more), where);
}

void AnswerLookupFailure(http::RequestContext& c, const core::Error& failure,
                         const RequestSite& site, std::int64_t quizId, std::source_location where) {
  const LookupOutcome outcome = LookupOutcomeOf(failure);
  // LookupOutcomeOf never returns kFound, so lasting means not found or refused.
  const bool lasting = outcome != LookupOutcome::kFailed;
  c.SetStatus(lasting ? 406 : 503);
  if (!lasting) c.AddResponseHeader("Retry-After", "1");
  c.SetBody("not exists quiz id provided " + failure.Text());
  // A missing quiz is an ordinary answer and leaves no record; a refusal is logged each time, with
  // no limit applied.
  if (outcome == LookupOutcome::kRefused)
    Record(c, site, support::Level::kWarn, "Quiz lookup refused", quizId,
           {{"error", failure.Text()}}, where);
  // The logger is tested before Admit, so the limit is not consulted for a record that could not
  // be written.
  if (outcome == LookupOutcome::kFailed && site.logger) {
    const auto admitted =
        site.unavailable ? site.unavailable->Of(failure.Kind()).Admit() : std::uint64_t{0};
    // An empty result drops the record, while one holding 0 lets it through. Without a limit the
    // value is 0, so every failure is logged and not_logged is omitted.
    if (!admitted) return;
    auto more = StatusAndDuration(c, 503);
    more.insert(more.begin(), {"error", failure.Text()});
    if (*admitted > 0) more.push_back({"not_logged", std::to_string(*admitted)});
    Record(c, site, support::Level::kWarn, "Quiz lookup unavailable", quizId, std::move(more),
           where);
  }
}

}  // namespace quiz_files
