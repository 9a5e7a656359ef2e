#include "quiz_store/queries.hpp"

#include "quiz_store/scan.hpp"

namespace quiz_store {

namespace {
constexpr char kGetQuizByIdText[] =
    "-- name: GetQuizById :one\n"
    "SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, "
    "mail_notifications, unique_answers, super, group_id, name, description, config, status, "
    "limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, "
    "created_at, updated_at, questions_count, answers_count, average_time_passing, "
    "sessions_count FROM quiz WHERE id=$1 AND accountId=$2\n";
// Handed to every lookup as it is: neither copied nor hashed per run.
const SqlText kGetQuizBySql = SqlText::Fixed(kGetQuizByIdText);

// The row's columns in the record. A function of its own rather than part of the
// coroutine, whose frame would otherwise hold the record besides its result: past the
// size the event loop recycles, every lookup would allocate its frame afresh.
core::Result<rows::Quiz> ScanQuiz(const Row& row) {
  rows::Quiz q;
  auto scanned = RowScanner(row)
                     .Scan(q.ID)
                     .Scan(q.Qid)
                     .Scan(q.Accountid)
                     .Scan(q.Deleted)
                     .Scan(q.Archived)
                     .Scan(q.Fingerprinting)
                     .Scan(q.Repeatable)
                     .Scan(q.NotePrevented)
                     .Scan(q.MailNotifications)
                     .Scan(q.UniqueAnswers)
                     .Scan(q.Super)
                     .Scan(q.GroupID)
                     .Scan(q.Name)
                     .Scan(q.Description)
                     .Scan(q.Config)
                     .Scan(q.Status)
                     .Scan(q.LimitAnswers)
                     .Scan(q.DueTo)
                     .Scan(q.TimeOfPassing)
                     .Scan(q.Pausable)
                     .Scan(q.Version)
                     .Scan(q.VersionComment)
                     .Scan(q.ParentIds)
                     .Scan(q.CreatedAt)
                     .Scan(q.UpdatedAt)
                     .Scan(q.QuestionsCount)
                     .Scan(q.AnswersCount)
                     .Scan(q.AverageTimePassing)
                     .Scan(q.SessionsCount)
                     .Finish();
  if (!scanned) return scanned.error();
  return q;
}

}  // namespace

const std::string_view kGetQuizById = kGetQuizByIdText;

boost::asio::awaitable<core::Result<rows::Quiz>> Queries::GetQuizById(core::Context ctx,
                                                                      GetQuizByIdParams arg) const {
  Args args{Param::Int8(arg.ID), Param::Text(std::move(arg.Accountid))};
  auto query = db_->QueryRow(std::move(ctx), kGetQuizBySql, std::move(args));
  auto row = co_await std::move(query);
  if (!row) co_return row.error();
  co_return ScanQuiz(*row);
}

}  // namespace quiz_store
