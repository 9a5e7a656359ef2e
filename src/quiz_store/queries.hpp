#pragma once
// Queries: the statements of the shared schema, one method per statement, each taking
// a parameter record and returning a row record. Stateless beyond its executor.

#include "core/context.hpp"
#include "core/error.hpp"
#include "quiz_store/dbtx.hpp"
#include "quiz_store/quiz_row.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quiz_store {

/// The lookup of one quiz by id and owning account.
extern const std::string_view kGetQuizById;

// Field names follow the row record's.
// NOLINTBEGIN(readability-identifier-naming)
struct GetQuizByIdParams {
  std::int64_t ID = 0;
  std::string Accountid;
};
// NOLINTEND(readability-identifier-naming)

class Queries {
 public:
  /// `db` must outlive the Queries and every call in flight.
  explicit Queries(DBTX& db) : db_(&db) {}

  /// The quiz row, NoRows() when there is none, or the failure of the statement, of the
  /// connection or of converting a column.
  boost::asio::awaitable<core::Result<rows::Quiz>> GetQuizById(core::Context ctx,
                                                               GetQuizByIdParams arg) const;

 private:
  DBTX* db_;
};

}  // namespace quiz_store
