#pragma once
// The QuizRepository over the generated queries: runs the lookup statement and turns
// its row record into the application record.

#include "dal/sqlcgen/dbtx.hpp"
#include "dal/sqlcgen/models.hpp"
#include "dal/sqlcgen/queries.hpp"
#include "repository/quiz/quiz_repository.hpp"

namespace repository::quiz {

/// The application record of a quiz row: NULLs read as zero values, narrower integers
/// are sign-extended into the unsigned fields, `Qid` is the canonical lower-case text
/// of the UUID (the nil UUID's when NULL).
model::Quiz ToModel(sqlcgen::Quiz row);

/// The canonical 8-4-4-4-12 lower-case text of a UUID.
std::string UuidText(const sqlcgen::Uuid& uuid);

class PgQuizRepository final : public QuizRepository {
 public:
  /// `queries` must outlive the repository.
  explicit PgQuizRepository(const sqlcgen::Queries& queries) : queries_(&queries) {}

  boost::asio::awaitable<core::Result<model::Quiz>> GetQuizById(core::Context ctx,
                                                                std::string accountId,
                                                                std::uint64_t quizId) override;

 private:
  const sqlcgen::Queries* queries_;
};

}  // namespace repository::quiz
