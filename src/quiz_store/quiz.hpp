#pragma once
// Quiz: the application record of one row of the shared `quiz` table.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quiz_store {

// Field names are the shared quiz record's and its columns'.
// NOLINTBEGIN(readability-identifier-naming)
struct Quiz {
  using Time = std::chrono::system_clock::time_point;  // the zero time is the epoch

  std::uint64_t Id = 0;                 // "id"
  std::string Qid;                      // "qid": 36-character lower-case UUID text
  std::string AccountId;                // "accountid"
  bool Deleted = false;                 // "deleted"
  bool Archived = false;                // "archived"
  bool Fingerprinting = false;          // "fingerprinting"
  bool Repeatable = false;              // "repeatable"
  bool NotePrevented = false;           // "note_prevented"
  bool MailNotifications = false;       // "mail_notifications"
  bool UniqueAnswers = false;           // "unique_answers"
  std::string Name;                     // "name"
  std::string Description;              // "description"
  std::string Config;                   // "config"
  std::string Status;                   // "status"
  std::uint64_t Limit = 0;              // "limit", from limit_answers
  std::uint64_t DueTo = 0;              // "due_to"
  std::uint64_t TimeOfPassing = 0;      // "time_of_passing"
  bool Pausable = false;                // "pausable"
  std::int64_t Version = 0;             // "version"
  std::string VersionComment;           // "version_comment"
  std::vector<std::int32_t> ParentIds;  // "parent_ids"
  Time CreatedAt{};                     // "created_at"
  Time UpdatedAt{};                     // "updated_at"
  std::uint64_t QuestionsCount = 0;     // "questions_count"
  std::uint64_t SessionCount = 0;       // "session_count", from sessions_count
  std::uint64_t PassedCount = 0;        // "passed_count", from answers_count
  std::uint64_t AverageTime = 0;        // "average_time", from average_time_passing
  bool Super = false;                   // "super"
  std::uint64_t GroupId = 0;            // "group_id"
};
// NOLINTEND(readability-identifier-naming)

}  // namespace quiz_store
