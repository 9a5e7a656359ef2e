#pragma once
// Row records of the shared schema's tables: one field per column, in the column
// order of the statements that read them, named after the column. A nullable column is
// an optional. They stand in `rows`, apart from the application records of the same
// names (quiz.hpp) that the repository makes of them.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quiz_store {

using Uuid = std::array<std::uint8_t, 16>;
using Timestamp = std::chrono::system_clock::time_point;

namespace rows {

// Field names are the shared quiz record's and its columns'.
// NOLINTBEGIN(readability-identifier-naming)
struct Quiz {
  std::int64_t ID = 0;
  std::optional<Uuid> Qid;
  std::string Accountid;
  std::optional<bool> Deleted;
  std::optional<bool> Archived;
  std::optional<bool> Fingerprinting;
  std::optional<bool> Repeatable;
  std::optional<bool> NotePrevented;
  std::optional<bool> MailNotifications;
  std::optional<bool> UniqueAnswers;
  std::optional<bool> Super;
  std::optional<std::int64_t> GroupID;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Config;
  std::optional<std::string> Status;  // the status label, whatever the column's type
  std::optional<std::int32_t> LimitAnswers;
  std::optional<std::int32_t> DueTo;
  std::optional<std::int32_t> TimeOfPassing;
  std::optional<bool> Pausable;
  std::optional<std::int16_t> Version;
  std::optional<std::string> VersionComment;
  std::optional<std::vector<std::int32_t>> ParentIds;
  std::optional<Timestamp> CreatedAt;
  std::optional<Timestamp> UpdatedAt;
  std::optional<std::int32_t> QuestionsCount;
  std::optional<std::int32_t> AnswersCount;
  std::optional<std::int32_t> AverageTimePassing;
  std::optional<std::int32_t> SessionsCount;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace rows
}  // namespace quiz_store
