/*
 * Decides whether an upload may go on and, if so, hands back its form and quiz. RunRequestChecks
 * takes the account, the upload limit, the form, the quiz id and the store lookup in that order,
 * and the first to fail ends it with an empty optional. ParseQuizId turns the form's text into the
 * id for the lookup, and MetricsSlot picks the slot under which refusals and lookups are counted.
 */
#include "quiz_files/request_checks.hpp"

#include "auth/jwt_auth.hpp"
#include "form/multipart_form.hpp"
#include "metrics/registry.hpp"
#include "quiz_files/files_metrics.hpp"
#include "quiz_files/upload_limit.hpp"
#include "quiz_store/dal.hpp"
#include "quiz_store/quiz_repository.hpp"
#include "support/quote.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <limits>
#include <string>

namespace quiz_files {
using http::AnswerText;

std::size_t MetricsSlot(const FilesMetrics* m, const http::RequestContext& c) {
  return m ? m->Registry().Slot(c.Loop()) : 0;
}

core::Result<std::int64_t> ParseQuizId(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    return core::Error("parsing " + support::Quote(text) + ": " + std::string(why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text, since the sign has already been stripped.
  if (digits.empty()) return fail("invalid syntax");
  for (char ch : digits)
    if (ch < '0' || ch > '9') return fail("invalid syntax");

  // Accumulate the magnitude unsigned; its limit is 2^63 for a negative value.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (char ch : digits) {
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so the sum cannot pass the limit. At magnitude 922337203685477580
    // a positive number may still take a 7, as (limit - 7) / 10 equals it, but an 8 lowers the
    // quotient by one and is refused; a negative number may take the 8.
    if (magnitude > (limit - d) / 10) return fail("value out of range");
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(0 - magnitude);  // well defined: wraps 2^63 to INT64_MIN
}

boost::asio::awaitable<std::optional<CheckedRequest>> RunRequestChecks(
    http::RequestContext& c, std::shared_ptr<quiz_store::DAL> quizStore, RequestSite site) {
  auto [accountId, ok] = auth::GetAccountId(c);
  if (!ok) co_return std::nullopt;

  // Before the lookup: a refused upload costs the quiz store nothing.
  if (site.uploadLimit) {
    // The token is spent here, so a request that later fails on its form, id or lookup still
    // counts against the account.
    if (auto wait = site.uploadLimit->Take(c.Loop(), accountId)) {
      if (site.metrics) site.metrics->Refused(MetricsSlot(site.metrics, c));
      c.AddResponseHeader("Retry-After", std::to_string(wait->count()));
      AnswerText(c, 429, "too many uploads");
      co_return std::nullopt;
    }
  }

  auto form = c.Form();
  if (!form) {
    AnswerText(c, 400, "expecting multipart form file");
    co_return std::nullopt;
  }

  // Only the first "quiz" value counts. One that is present but empty passes the next test and
  // gets 400 from the parser, not 424.
  const auto quizValues = (*form)->Values("quiz");
  if (quizValues.empty()) {
    AnswerText(c, 424, "no quiz id provided");
    co_return std::nullopt;
  }

  auto quizId = ParseQuizId(quizValues.front());
  if (!quizId) {
    AnswerText(c, 400, "not valid quiz id provided " + quizId.error().Text());
    co_return std::nullopt;
  }

  // The store takes the id unsigned: the same 64 bits, so a negative id reaches it as is.
  const auto asked = std::chrono::steady_clock::now();
  // Declared outside the if so that the hold lasts across the co_await below.
  metrics::GaugeHold underWay;
  if (site.metrics) underWay = site.metrics->LookupStarted(MetricsSlot(site.metrics, c));
  auto quiz = co_await quizStore->QuizRepo().GetQuizById(c.Context(), std::move(accountId),
                                                         static_cast<std::uint64_t>(*quizId));
  // Let go as soon as the lookup returns; otherwise it would last until the coroutine ends.
  underWay = {};
  if (site.metrics) {
    const auto took = std::chrono::steady_clock::now() - asked;
    site.metrics->Lookup(MetricsSlot(site.metrics, c),
                         quiz ? LookupOutcome::kFound : LookupOutcomeOf(quiz.error()), took);
  }
  if (!quiz) {
    AnswerLookupFailure(c, quiz.error(), site, *quizId);
    co_return std::nullopt;
  }
  // The form pointer is borrowed from the request, so the result must not outlive it, while the
  // quiz is moved out and owned.
  co_return CheckedRequest{*form, std::move(*quiz)};
}

}  // namespace quiz_files
