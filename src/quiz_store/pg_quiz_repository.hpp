#pragma once
// The QuizRepository over the generated queries: runs the lookup statement and turns
// its row record into the application record.

#include "quiz_store/dbtx.hpp"
#include "quiz_store/queries.hpp"
#include "quiz_store/quiz_repository.hpp"
#include "quiz_store/quiz_row.hpp"

#include <chrono>

namespace quiz_store {

/// The application record of a quiz row: NULLs read as zero values, narrower integers
/// are sign-extended into the unsigned fields, `Qid` is the canonical lower-case text
/// of the UUID (the nil UUID's when NULL).
Quiz ToModel(rows::Quiz row);

/// The canonical 8-4-4-4-12 lower-case text of a UUID.
std::string UuidText(const Uuid& uuid);

class PgQuizRepository final : public QuizRepository {
 public:
  /// `queries` must outlive the repository. A non-zero `lookupTimeout` bounds each
  /// lookup (see DALOptions).
  explicit PgQuizRepository(const Queries& queries,
                            std::chrono::nanoseconds lookupTimeout = std::chrono::nanoseconds(0))
      : queries_(&queries), lookupTimeout_(lookupTimeout) {}

  boost::asio::awaitable<core::Result<Quiz>> GetQuizById(core::Context ctx, std::string accountId,
                                                         std::uint64_t quizId) override;

 private:
  /// The lookup's answer for the caller: the record, or the failure, a deadline of the
  /// lookup's own named as such.
  static core::Result<Quiz> Finished(core::Result<rows::Quiz> row, const core::Context& caller,
                                     std::chrono::nanoseconds lookupTimeout);

  const Queries* queries_;
  std::chrono::nanoseconds lookupTimeout_;
};

}  // namespace quiz_store
