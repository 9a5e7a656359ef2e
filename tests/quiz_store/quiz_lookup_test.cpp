// The lookup statement and its binding, over an executor that records what it is asked.

#include "core/event_loops.hpp"
#include "fake_result_set.hpp"
#include "quiz_store/pg_quiz_repository.hpp"
#include "quiz_store/queries.hpp"

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include <algorithm>

namespace {

namespace asio = boost::asio;

// Executor that plays the database for the tests below: QueryRow stores the statement and the
// arguments it receives and hands back `answer`, while the other three calls return an error, so a
// lookup that went through one of them would fail the expectations.
class RecordingDb final : public quiz_store::DBTX {
 public:
  std::string sql;
  quiz_store::Args args;
  // Starts as "no rows", so a test that sets nothing sees a missed lookup; a test that wants a row
  // assigns one before it runs the lookup.
  core::Result<quiz_store::Row> answer = quiz_store::NoRows();

  asio::awaitable<core::Result<std::int64_t>> Exec(core::Context, quiz_store::SqlText,
                                                   quiz_store::Args) override {
    co_return core::Error("unused");
  }
  asio::awaitable<core::Status> Prepare(core::Context, quiz_store::SqlText,
                                        std::vector<std::uint32_t>) override {
    co_return core::Error("unused");
  }
  asio::awaitable<core::Result<quiz_store::Rows>> Query(core::Context, quiz_store::SqlText,
                                                        quiz_store::Args) override {
    co_return core::Error("unused");
  }
  asio::awaitable<core::Result<quiz_store::Row>> QueryRow(core::Context, quiz_store::SqlText s,
                                                          quiz_store::Args a) override {
    // Copied into an owned string, because the test reads it after the call has finished, when
    // whatever the view points into need not exist any more.
    sql = std::string(s.View());
    args = std::move(a);
    co_return answer;
  }
};

TEST(GetQuizByIdStatement, IsTheTwoLinesExactly) {
  // The size covers the column list between the two ends checked below: a column added or dropped
  // changes it.
  EXPECT_EQ(quiz_store::kGetQuizById.size(), 424u);
  EXPECT_EQ(std::count(quiz_store::kGetQuizById.begin(), quiz_store::kGetQuizById.end(), '\n'), 2);
  EXPECT_TRUE(quiz_store::kGetQuizById.starts_with("-- name: GetQuizById :one\nSELECT id, qid, "));
  EXPECT_TRUE(quiz_store::kGetQuizById.ends_with(" FROM quiz WHERE id=$1 AND accountId=$2\n"));
}

TEST(GetQuizById, BindsTheIdsBitsAsSignedAndTheAccountAsText) {
  core::EventLoops io(1);
  RecordingDb db;
  quiz_store::Queries queries(db);
  quiz_store::PgQuizRepository repo(queries);

  // Spliced into the SQL, the quote would end the literal and change the condition; here it has to
  // arrive whole as the second argument, with the statement text untouched.
  const std::string account = "acc' OR '1'='1";
  // The value is 2^64 - 5. Read as a signed 64-bit number, the same bits are -5, the form int8 can
  // hold.
  auto got = io.Run(repo.GetQuizById(core::Context(), account, 0xFFFFFFFFFFFFFFFBull));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(core::ErrorKind::kNoRows));  // passed through unchanged

  EXPECT_EQ(db.sql, quiz_store::kGetQuizById);
  ASSERT_EQ(db.args.size(), 2u);
  EXPECT_EQ(db.args[0].text, "-5");
  EXPECT_EQ(db.args[0].typeOid, 20u);  // int8
  EXPECT_EQ(db.args[1].text, account);
  EXPECT_EQ(db.args[1].typeOid, 25u);  // text
}

TEST(GetQuizById, AllNullRowReadsAsZeroValues) {
  core::EventLoops io(1);
  RecordingDb db;
  // Every column has the same name, so this row can only be read by position: 0 is the id, 2 the
  // account.
  std::vector<std::string> names(29, "c");
  quiz_store_test::FakeResultSet::Values values(29);
  values[0] = "42";
  values[2] = "acc";
  db.answer =
      quiz_store::Row(std::make_shared<quiz_store_test::FakeResultSet>(
                          names, std::vector<quiz_store_test::FakeResultSet::Values>{values}),
                      0);
  quiz_store::Queries queries(db);
  quiz_store::PgQuizRepository repo(queries);

  auto got = io.Run(repo.GetQuizById(core::Context(), "acc", 42));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Id, 42u);
  EXPECT_EQ(got->AccountId, "acc");
  EXPECT_EQ(got->Qid, "00000000-0000-0000-0000-000000000000");
  // A default-constructed Quiz supplies the expected values, so the test follows the struct's own
  // defaults.
  quiz_store::Quiz zero;
  zero.Id = 42;
  zero.AccountId = "acc";
  zero.Qid = got->Qid;
  EXPECT_EQ(std::tie(got->Status, got->Limit, got->Version, got->ParentIds, got->CreatedAt,
                     got->GroupId, got->Super, got->Name),
            std::tie(zero.Status, zero.Limit, zero.Version, zero.ParentIds, zero.CreatedAt,
                     zero.GroupId, zero.Super, zero.Name));
}

TEST(UuidText, LowerCaseEightFourFourFourTwelve) {
  // Bytes below 0x10 are included on purpose: 0x0B must come out as "0b", or the text would be
  // shorter than 36 characters.
  quiz_store::Uuid u = {0xA0, 0xEE, 0xBC, 0x99, 0x9C, 0x0B, 0x4E, 0xF8,
                        0xBB, 0x6D, 0x6B, 0xB9, 0xBD, 0x38, 0x0A, 0x11};
  EXPECT_EQ(quiz_store::UuidText(u), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
}

}  // namespace
