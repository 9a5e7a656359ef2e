#include "quiz_store/pg_quiz_repository.hpp"

#include "core/duration_text.hpp"

#include <bit>
#include <string>

namespace quiz_store {
namespace {

// Sign-extends to 64 bits and keeps the bits: -1 reads as the largest unsigned value.
template <class Signed>
std::uint64_t Widened(const std::optional<Signed>& v) {
  return v ? static_cast<std::uint64_t>(static_cast<std::int64_t>(*v)) : 0;
}

// The row's value, moved out (the row is not read again), or the zero value for NULL.
template <class T>
T OrZero(std::optional<T>& v) {
  return v ? std::move(*v) : T{};
}

}  // namespace

core::Result<Quiz> PgQuizRepository::Finished(core::Result<rows::Quiz> row,
                                              const core::Context& caller,
                                              std::chrono::nanoseconds lookupTimeout) {
  if (!row) {
    if (row.error().Is(core::ErrorKind::kDeadlineExceeded) && !caller.Done())
      return row.error().Wrap("quiz lookup: no answer within " + core::DurationText(lookupTimeout));
    return row.error();
  }
  return ToModel(std::move(*row));
}

std::string UuidText(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[uuid[i] >> 4];
    text += kHex[uuid[i] & 0xf];
  }
  return text;
}

Quiz ToModel(rows::Quiz row) {
  Quiz q;
  q.Id = std::bit_cast<std::uint64_t>(row.ID);
  q.Qid = UuidText(row.Qid.value_or(Uuid{}));
  q.AccountId = std::move(row.Accountid);
  q.Deleted = OrZero(row.Deleted);
  q.Archived = OrZero(row.Archived);
  q.Fingerprinting = OrZero(row.Fingerprinting);
  q.Repeatable = OrZero(row.Repeatable);
  q.NotePrevented = OrZero(row.NotePrevented);
  q.MailNotifications = OrZero(row.MailNotifications);
  q.UniqueAnswers = OrZero(row.UniqueAnswers);
  q.Name = OrZero(row.Name);
  q.Description = OrZero(row.Description);
  q.Config = OrZero(row.Config);
  q.Status = OrZero(row.Status);
  q.Limit = Widened(row.LimitAnswers);
  q.DueTo = Widened(row.DueTo);
  q.TimeOfPassing = Widened(row.TimeOfPassing);
  q.Pausable = OrZero(row.Pausable);
  q.Version = row.Version.value_or(0);
  q.VersionComment = OrZero(row.VersionComment);
  q.ParentIds = OrZero(row.ParentIds);
  q.CreatedAt = OrZero(row.CreatedAt);
  q.UpdatedAt = OrZero(row.UpdatedAt);
  q.QuestionsCount = Widened(row.QuestionsCount);
  q.SessionCount = Widened(row.SessionsCount);
  q.PassedCount = Widened(row.AnswersCount);
  q.AverageTime = Widened(row.AverageTimePassing);
  q.Super = OrZero(row.Super);
  q.GroupId = Widened(row.GroupID);
  return q;
}

boost::asio::awaitable<core::Result<Quiz>> PgQuizRepository::GetQuizById(core::Context ctx,
                                                                         std::string accountId,
                                                                         std::uint64_t quizId) {
  // The lookup's own deadline, under the caller's: the pool cancels the statement and
  // closes its connection when it passes.
  auto lookup = queries_->GetQuizById(
      lookupTimeout_.count() > 0 ? ctx.WithTimeout(lookupTimeout_) : ctx,
      GetQuizByIdParams{std::bit_cast<std::int64_t>(quizId), std::move(accountId)});
  // The row is made a record outside the coroutine, and in a statement of its own: a
  // temporary of a statement that waits is kept in the frame, and the frame would then
  // hold the row, the record made of it and the record returned, past the size the event
  // loop recycles (every lookup would allocate its frame afresh).
  auto row = co_await std::move(lookup);
  co_return Finished(std::move(row), ctx, lookupTimeout_);
}

}  // namespace quiz_store
