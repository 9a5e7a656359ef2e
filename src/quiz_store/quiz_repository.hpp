#pragma once
// QuizRepository: quizzes by id and owning account, as application records.

#include "core/context.hpp"
#include "core/error.hpp"
#include "quiz_store/quiz.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace quiz_store {

class QuizRepository {
 public:
  virtual ~QuizRepository() = default;
  /// The quiz `quizId` of `accountId`; a kNoRows failure when there is none (also when it
  /// belongs to another account). Runs under `ctx`: cancelling it aborts the statement.
  virtual boost::asio::awaitable<core::Result<Quiz>> GetQuizById(core::Context ctx,
                                                                 std::string accountId,
                                                                 std::uint64_t quizId) = 0;
};

}  // namespace quiz_store
