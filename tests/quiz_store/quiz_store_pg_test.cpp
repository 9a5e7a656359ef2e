// The quiz store against a real PostgreSQL server: opening, the lookup and every
// column's conversion, closing.

#include "core/event_loops.hpp"
#include "pg_test_db.hpp"
#include "quiz_store/dal.hpp"
#include "quiz_store/pg/pool.hpp"
#include "quiz_store/quiz_repository.hpp"
#include "stalling_server.hpp"
#include "testlib/descriptors.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <regex>
#include <stdexcept>

namespace {

using namespace std::chrono;
using quiz_store_test::UniqueId;
using quiz_store_test::UniqueName;

// 2^64 - 1, which is what -1 becomes when it is widened to 64 bits and read as unsigned; in
// general -n becomes kMax - (n - 1).
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Takes the digits after the first "port=" of a key/value connection string. Without a match, m[1]
// is an unmatched group and the result is an empty string.
std::string Port(const std::string& url) {
  std::smatch m;
  std::regex_search(url, m, std::regex("port=(\\d+)"));
  return m[1];
}

// Each test writes its rows with `db_` and reads them back through a store opened for that test
// alone. The tests work on one quiz table, so a fresh account and fresh ids keep their rows apart.
class QuizStoreTest : public quiz_store_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // again; otherwise the store would be opened without a server.
    if (IsSkipped()) return;
    account_ = UniqueName("acc");
    auto opened = quiz_store::DAL::New(io_.Loops(), core::Context(), url_);
    ASSERT_TRUE(opened) << opened.error().Text();
    dal_ = *opened;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, and then there is no store to close.
    if (dal_) {
      EXPECT_TRUE(dal_->Close(core::Context()));
    }
  }

  // Blocks the test's thread until the lookup has finished on one of the loops.
  core::Result<quiz_store::Quiz> Lookup(std::string account, std::uint64_t id) {
    return io_.Run(dal_->QuizRepo().GetQuizById(core::Context(), std::move(account), id));
  }
  // A row of `account_` with `id`; `columns`/`values` name the other columns set.
  void Insert(std::int64_t id, const std::string& columns = "", const std::string& values = "") {
    // The texts go into the statement as they are, so `values` must be SQL literals with their own
    // quotes, in the order of `columns`. Insert(7, "version", "3") gives (id, accountid, version)
    // VALUES (7, '<account>', 3).
    db_->Exec("INSERT INTO quiz (id, accountid" + (columns.empty() ? "" : ", " + columns) +
              ") VALUES (" + std::to_string(id) + ", '" + account_ + "'" +
              (values.empty() ? "" : ", " + values) + ")");
  }

  // Declared before `dal_`, so it is destroyed after it: the store was opened on these loops and
  // must not outlive them.
  core::EventLoops io_{4};
  std::string account_;
  std::shared_ptr<quiz_store::DAL> dal_;
};

TEST_F(QuizStoreTest, ReadsEveryColumnOfTheMatch) {
  const auto id = UniqueId();
  // The counters and limits all have different values, so two numeric columns read in swapped
  // order show up as a wrong field.
  Insert(
      id,
      "qid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, "
      "unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, "
      "time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, "
      "questions_count, answers_count, average_time_passing, sessions_count",
      "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', true, false, true, false, true, false, true, true, "
      "9007199254740993, 'Quiz «ü»', E'two\\nlines, \\'quoted\\'', '{\"theme\":\"dark\"}', "
      "'published', 100, 1700000000, 600, true, 7, 'v7', '{3,1,2}', "
      "'2024-05-01 12:30:00.123456', '2024-05-02 00:00:00', 11, 12, 13, 14");

  auto q = Lookup(account_, static_cast<std::uint64_t>(id));
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Id, static_cast<std::uint64_t>(id));
  EXPECT_EQ(q->Qid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(q->AccountId, account_);
  EXPECT_TRUE(q->Deleted);
  EXPECT_FALSE(q->Archived);
  EXPECT_TRUE(q->Fingerprinting);
  EXPECT_FALSE(q->Repeatable);
  EXPECT_TRUE(q->NotePrevented);
  EXPECT_FALSE(q->MailNotifications);
  EXPECT_TRUE(q->UniqueAnswers);
  EXPECT_TRUE(q->Super);
  // 2^53 + 1, the smallest positive integer a double cannot hold: a conversion by way of floating
  // point would give ...992.
  EXPECT_EQ(q->GroupId, 9007199254740993u);
  EXPECT_EQ(q->Name, "Quiz «ü»");
  EXPECT_EQ(q->Description, "two\nlines, 'quoted'");
  EXPECT_EQ(q->Config, "{\"theme\":\"dark\"}");
  EXPECT_EQ(q->Status, "published");
  EXPECT_EQ(q->Limit, 100u);
  EXPECT_EQ(q->DueTo, 1700000000u);
  EXPECT_EQ(q->TimeOfPassing, 600u);
  EXPECT_TRUE(q->Pausable);
  EXPECT_EQ(q->Version, 7);
  EXPECT_EQ(q->VersionComment, "v7");
  // Stored unsorted, to show that the array's order is kept.
  EXPECT_EQ(q->ParentIds, (std::vector<std::int32_t>{3, 1, 2}));
  // Checks that the fraction survives to the microsecond and that no time zone offset is added to
  // the stored time.
  EXPECT_EQ(q->CreatedAt, sys_days(2024y / May / 1) + 12h + 30min + 123456us);
  EXPECT_EQ(q->UpdatedAt, sys_days(2024y / May / 2));
  EXPECT_EQ(q->QuestionsCount, 11u);
  EXPECT_EQ(q->PassedCount, 12u);   // answers_count
  EXPECT_EQ(q->AverageTime, 13u);   // average_time_passing
  EXPECT_EQ(q->SessionCount, 14u);  // sessions_count
}

TEST_F(QuizStoreTest, AnotherAccountsQuizIsNoRowsLikeAMissingOne) {
  const auto id = UniqueId();
  Insert(id);
  struct Case {
    std::string name, account;
    std::uint64_t id;
  };
  // Each case changes one of the two arguments of a lookup that would otherwise match. "%" would
  // match any account if the comparison were a pattern match. All of them must give the same kind
  // of error, so a caller cannot learn that another account has a quiz with this id.
  const Case cases[] = {
      {"another account", UniqueName("acc"), static_cast<std::uint64_t>(id)},
      {"empty account", "", static_cast<std::uint64_t>(id)},
      {"account as a pattern", "%", static_cast<std::uint64_t>(id)},
      {"missing id", account_, static_cast<std::uint64_t>(id) + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Lookup(c.account, c.id);
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().Is(core::ErrorKind::kNoRows)) << q.error().Text();
  }
  // With the right arguments the row is found, so the misses above came from the changed argument
  // and not from a missing row.
  EXPECT_TRUE(Lookup(account_, static_cast<std::uint64_t>(id)));
}

TEST_F(QuizStoreTest, AccountIdWithANulByteIsRefusedNotCutShort) {
  const auto id = UniqueId();
  Insert(id);
  // The explicit length of 6 keeps the leading NUL in the string; without it the literal would
  // count as empty. Cut at that NUL, the text would equal `account_` and the lookup would find the
  // row.
  auto q = Lookup(account_ + std::string("\0other", 6), static_cast<std::uint64_t>(id));
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(core::ErrorKind::kInvalidValue));
  EXPECT_NE(q.error().Text().find("NUL"), std::string::npos) << q.error().Text();
  EXPECT_TRUE(Lookup(account_, static_cast<std::uint64_t>(id)));
}

TEST_F(QuizStoreTest, TopBitIdsAreBoundAsTheSameBits) {
  // Both ids are negative in the table and have the top bit set when read as unsigned. The second
  // lies near the lowest int8 value, where negating the number instead of keeping its bits could
  // overflow.
  for (std::int64_t id :
       {-UniqueId(), std::numeric_limits<std::int64_t>::min() + UniqueId() % 1000}) {
    SCOPED_TRACE(id);
    Insert(id);
    const auto bits = static_cast<std::uint64_t>(id);
    // Guards the test's own premise: the shift leaves just the top bit, so a positive id would
    // stop here.
    ASSERT_TRUE(bits >> 63);
    auto q = Lookup(account_, bits);
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(q->Id, bits);
  }
}

TEST_F(QuizStoreTest, NullColumnsReadAsZeroValues) {
  const auto id = UniqueId();
  const std::string columns =
      "qid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, "
      "unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, "
      "time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, "
      "questions_count, answers_count, average_time_passing, sessions_count";
  // One NULL here and 26 from the loop match the 27 columns listed above; a column added to the
  // list needs the loop's bound raised too.
  std::string nulls = "NULL";
  for (int i = 1; i < 27; ++i) nulls += ", NULL";
  Insert(id, columns, nulls);

  auto q = Lookup(account_, static_cast<std::uint64_t>(id));
  ASSERT_TRUE(q) << q.error().Text();
  quiz_store::Quiz zero;
  zero.Id = static_cast<std::uint64_t>(id);
  zero.AccountId = account_;
  // A null qid is expected as the text of the all-zero UUID and not as an empty string, unlike the
  // null text columns below.
  zero.Qid = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(q->Qid, zero.Qid);
  EXPECT_EQ(std::tie(q->Deleted, q->Archived, q->Fingerprinting, q->Repeatable, q->NotePrevented,
                     q->MailNotifications, q->UniqueAnswers, q->Super, q->Pausable),
            std::tie(zero.Deleted, zero.Archived, zero.Fingerprinting, zero.Repeatable,
                     zero.NotePrevented, zero.MailNotifications, zero.UniqueAnswers, zero.Super,
                     zero.Pausable));
  EXPECT_EQ(std::tie(q->Name, q->Description, q->Config, q->Status, q->VersionComment),
            std::tie(zero.Name, zero.Description, zero.Config, zero.Status, zero.VersionComment));
  EXPECT_EQ(
      std::tie(q->Limit, q->DueTo, q->TimeOfPassing, q->QuestionsCount, q->SessionCount,
               q->PassedCount, q->AverageTime, q->GroupId, q->Version),
      std::tie(zero.Limit, zero.DueTo, zero.TimeOfPassing, zero.QuestionsCount, zero.SessionCount,
               zero.PassedCount, zero.AverageTime, zero.GroupId, zero.Version));
  EXPECT_TRUE(q->ParentIds.empty());
  EXPECT_EQ(q->CreatedAt, quiz_store::Quiz::Time{});
  EXPECT_EQ(q->UpdatedAt, quiz_store::Quiz::Time{});
}

TEST_F(QuizStoreTest, UpperCaseQidComesBackInLowerCase) {
  const auto id = UniqueId();
  // A uuid value has no letter case of its own, so the case of the text is decided when it is
  // written out and callers can't expect their spelling back.
  Insert(id, "qid", "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'");
  auto q = Lookup(account_, static_cast<std::uint64_t>(id));
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Qid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
}

TEST_F(QuizStoreTest, SignedColumnsWidenWithTheirSign) {
  const auto id = UniqueId();
  // Negative numbers in columns whose fields are unsigned, apart from version. The narrow value
  // must be sign-extended first: -1 in 32 bits has to become 2^64 - 1, where zero extension would
  // give 4294967295.
  Insert(id,
         "limit_answers, due_to, time_of_passing, questions_count, answers_count, "
         "average_time_passing, sessions_count, group_id, version",
         "-1, -2, -2147483648, -1, -3, -4, -5, -1, -32768");
  auto q = Lookup(account_, static_cast<std::uint64_t>(id));
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Limit, kMax);
  EXPECT_EQ(q->DueTo, kMax - 1);
  // -2^31 widened is 2^64 - 2^31, which equals kMax - (2^31 - 1).
  EXPECT_EQ(q->TimeOfPassing, kMax - 2147483647u);
  EXPECT_EQ(q->QuestionsCount, kMax);
  EXPECT_EQ(q->PassedCount, kMax - 2);
  EXPECT_EQ(q->AverageTime, kMax - 3);
  EXPECT_EQ(q->SessionCount, kMax - 4);
  EXPECT_EQ(q->GroupId, kMax);
  // The field is signed, so the lowest 16-bit value comes back as itself.
  EXPECT_EQ(q->Version, -32768);
}

TEST_F(QuizStoreTest, NullInsideParentIdsIsAConversionFailure) {
  const auto id = UniqueId();
  // A column that is null as a whole reads as an empty list, but the elements are plain int32
  // values with no room for a null, so one inside the list must fail and not turn into 0.
  Insert(id, "parent_ids", "'{1,NULL,3}'");
  auto q = Lookup(account_, static_cast<std::uint64_t>(id));
  ASSERT_FALSE(q);
  // Asking again gives the same failure: callers tell it from an unavailable store.
  EXPECT_TRUE(q.error().Is(core::ErrorKind::kInvalidValue));
  EXPECT_NE(q.error().Text().find("parent_ids"), std::string::npos) << q.error().Text();
  // The failed conversion leaves the pool in working order.
  const auto other = UniqueId();
  // An empty array, as distinct from a null column, has to convert as well.
  Insert(other, "parent_ids", "'{}'");
  EXPECT_TRUE(Lookup(account_, static_cast<std::uint64_t>(other)));
}

// A schema of its own whose quiz table has other column types than the shared one.
TEST_F(QuizStoreTest, StatusTextWhateverTheTypeAndOutOfRangeValuesFail) {
  // The types are altered on a copy in a separate schema, so the table the other tests use keeps
  // its own.
  const auto schema = UniqueName("alt");
  db_->Exec("CREATE SCHEMA " + schema);
  // LIKE copies the column definitions but no rows, so the two rows inserted below are the only
  // ones.
  db_->Exec("CREATE TABLE " + schema + ".quiz (LIKE public.quiz)");
  db_->Exec("ALTER TABLE " + schema +
            ".quiz ALTER status TYPE text, ALTER limit_answers TYPE bigint");
  // 4294967296 is 2^32: it fits the widened bigint column but no 32-bit integer, signed or
  // unsigned. The first row's 5 shows that the wider type alone is no reason to fail.
  db_->Exec("INSERT INTO " + schema +
            ".quiz (id, accountid, status, limit_answers) VALUES "
            "(1, 'a', ' Mixed Case label ', 5), (2, 'a', 'x', 4294967296)");
  // The lookup names its table without a schema, so the search path makes the same statement read
  // the altered copy.
  auto other = quiz_store::DAL::New(io_.Loops(), core::Context(),
                                    url_ + " options='-c search_path=" + schema + "'");
  ASSERT_TRUE(other) << other.error().Text();

  auto fits = io_.Run((*other)->QuizRepo().GetQuizById(core::Context(), "a", 1));
  ASSERT_TRUE(fits) << fits.error().Text();
  // The label comes back with its spaces and capitals, so nothing trims it or maps it to a known
  // set of values.
  EXPECT_EQ(fits->Status, " Mixed Case label ");
  EXPECT_EQ(fits->Limit, 5u);

  auto tooWide = io_.Run((*other)->QuizRepo().GetQuizById(core::Context(), "a", 2));
  ASSERT_FALSE(tooWide);
  // The message must name the column, since with 29 columns in the row the bare reason would not
  // tell where to look.
  EXPECT_NE(tooWide.error().Text().find("limit_answers"), std::string::npos);
  EXPECT_NE(tooWide.error().Text().find("out of range"), std::string::npos)
      << tooWide.error().Text();

  EXPECT_TRUE((*other)->Close(core::Context()));
  // The schema still holds the table, and without CASCADE the server refuses to drop it.
  db_->Exec("DROP SCHEMA " + schema + " CASCADE");
}

TEST_F(QuizStoreTest, LookupAfterCloseFailsClosed) {
  const auto id = UniqueId();
  Insert(id);
  // Shows that the lookup works beforehand, so the failure after closing can only come from the
  // close.
  ASSERT_TRUE(Lookup(account_, static_cast<std::uint64_t>(id)));
  // This is the fixture's own store, which TearDown closes once more; closing it repeatedly
  // therefore has to succeed.
  EXPECT_TRUE(dal_->Close(core::Context()));
  auto q = Lookup(account_, static_cast<std::uint64_t>(id));
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(core::ErrorKind::kClosed)) << q.error().Text();
  EXPECT_TRUE(dal_->Close(core::Context()));  // again: nothing left to close
}

// Both forms of the connection string open the store. A host name is looked up off the
// I/O threads and every address it has is tried in turn: "localhost" names ::1 too,
// where nothing listens, and 127.0.0.1.
TEST_F(QuizStoreTest, OpensFromEachFormOfTheConnectionString) {
  const std::string port = Port(url_);
  // The same server is reached by a URI and by key/value pairs, the second with a host name that
  // must be resolved first.
  const std::pair<std::string, std::string> cases[] = {
      {"URI",
       "postgresql://tolva@127.0.0.1:" + port + "/tolva?sslmode=disable&application_name=uri"},
      {"host name", "host=localhost port=" + port + " user=tolva dbname=tolva sslmode=disable"},
  };
  for (const auto& [name, conn] : cases) {
    SCOPED_TRACE(name);
    auto opened = quiz_store::DAL::New(io_.Loops(), core::Context(), conn);
    ASSERT_TRUE(opened) << opened.error().Text();
    const auto id = UniqueId();
    // Written through the fixture's connection and read through the store just opened, so the
    // lookup also proves that the string led to the same database.
    Insert(id);
    EXPECT_TRUE(io_.Run((*opened)->QuizRepo().GetQuizById(core::Context(), account_,
                                                          static_cast<std::uint64_t>(id))));
    EXPECT_TRUE((*opened)->Close(core::Context()));
  }
}

// The test server speaks TLS with a self-signed certificate for a name that is not
// 127.0.0.1: the modes that check nothing connect encrypted, verify-ca passes with the
// certificate as root, verify-full refuses the name.
TEST_F(QuizStoreTest, TlsAsTheSslModeAsks) {
  const char* ca = std::getenv("QUIZ_TEST_POSTGRES_CA");
  const std::string base = "host=127.0.0.1 port=" + Port(url_) + " user=tolva dbname=tolva";
  // `encrypted` counts only for a case that opens, `text` only for one that fails, where it is a
  // part of the expected message.
  struct Case {
    std::string name, extra;
    bool ok, encrypted;
    std::string text;
  };
  std::vector<Case> cases = {
      {"no sslmode", "", true, true, ""},
      {"require", " sslmode=require", true, true, ""},
      {"disable", " sslmode=disable", true, false, ""},
      {"verify-full without a root certificate",
       " sslmode=verify-full sslrootcert=/nonexistent/root.crt", false, false, "root certificate"},
  };
  // The verifying cases need the server's certificate as root; without the variable they are left
  // out and the others still run.
  if (ca) {
    cases.push_back(
        {"verify-ca", std::string(" sslmode=verify-ca sslrootcert=") + ca, true, true, ""});
    cases.push_back({"verify-full, other name",
                     std::string(" sslmode=verify-full sslrootcert=") + ca, false, false,
                     "does not match host name"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of its own for each case lets the query below pick out this store's sessions among
    // all those on the server.
    const auto app = UniqueName("tls");
    auto opened = quiz_store::DAL::New(io_.Loops(), core::Context(),
                                       base + c.extra + " application_name=" + app);
    if (!c.ok) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().Text().find(c.text), std::string::npos) << opened.error().Text();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().Text();
    // Must run while the store is open, because the view lists live sessions only. bool_and is
    // true only if every session found is encrypted, and over no sessions it gives null and not
    // true.
    EXPECT_EQ(db_->Value("SELECT bool_and(s.ssl) FROM pg_stat_ssl s JOIN pg_stat_activity a "
                         "USING (pid) WHERE a.application_name = '" +
                         app + "'"),
              c.encrypted ? "t" : "f");
    const auto id = UniqueId();
    Insert(id);
    EXPECT_TRUE(io_.Run((*opened)->QuizRepo().GetQuizById(core::Context(), account_,
                                                          static_cast<std::uint64_t>(id))));
    EXPECT_TRUE((*opened)->Close(core::Context()));
  }
}

TEST_F(QuizStoreTest, LeavesNoDescriptorBehind) {
  const auto id = UniqueId();
  Insert(id);
  // Each loop's reactor (its epoll, timer and wake-up descriptors) is made on its first
  // socket and kept: make them all before counting.
  for (std::size_t i = 0; i < io_.Size(); ++i)
    ASSERT_TRUE(io_.Run(i, dal_->QuizRepo().GetQuizById(core::Context(), account_,
                                                        static_cast<std::uint64_t>(id))));
  // The fixture's own store is open at this count and at the last one, so it cancels out.
  const int before = testlib::OpenDescriptorCount();
  {
    auto other = quiz_store::DAL::New(io_.Loops(), core::Context(), url_);
    ASSERT_TRUE(other) << other.error().Text();
    // All lookups are started before the first is waited for, so they overlap and the pool may
    // need more than one connection.
    std::vector<std::future<core::Result<quiz_store::Quiz>>> lookups;
    for (int i = 0; i < 8; ++i)
      lookups.push_back(
          io_.Spawn(i, (*other)->QuizRepo().GetQuizById(core::Context(), account_,
                                                        static_cast<std::uint64_t>(id))));
    for (auto& f : lookups) EXPECT_TRUE(f.get());
    EXPECT_TRUE((*other)->Close(core::Context()));
    // An opening that fails after reaching the server must give its sockets back too.
    auto failed = quiz_store::DAL::New(io_.Loops(), core::Context(), url_ + " dbname=nosuchdb");
    EXPECT_FALSE(failed);
  }
  // `other` and the futures went out of scope with the block. The count is taken at once, without
  // waiting, so Close and the failed opening must have released their descriptors by the time they
  // return.
  EXPECT_EQ(testlib::OpenDescriptorCount(), before);
}

// Returns a loopback port that was bound for a moment but never listened on, so that a connection
// to it is refused at once instead of timing out.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and bind lets the kernel choose a free one; getsockname then reads
  // back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel reports the port in network byte order.
  return ntohs(addr.sin_port);
}

// Not a fixture test, so the cases that need no server run even where none is configured.
TEST(QuizStoreOpening, FailsWithTheClientsFailure) {
  core::EventLoops io(4);
  auto url = quiz_store_test::TestUrl();
  const std::string port = url ? Port(*url) : "1";
  struct Case {
    std::string name, conn, text;
    bool needsServer;
  };
  // The sslmode and malformed cases expect a message about the string itself and not about the
  // connection, so the string must be checked before anything is dialled. Names under .invalid are
  // reserved and do not resolve.
  const Case cases[] = {
      {"unreachable port",
       "host=127.0.0.1 port=" + std::to_string(ClosedPort()) + " user=tolva sslmode=disable",
       "Connection refused", false},
      {"sslmode prefer", "host=127.0.0.1 port=1 sslmode=prefer", "unsupported sslmode \"prefer\"",
       false},
      {"sslmode allow in a URI", "postgres://u@127.0.0.1:1/x?sslmode=allow",
       "unsupported sslmode \"allow\"", false},
      {"malformed", "host='127.0.0.1", "invalid connection string", false},
      {"unknown host name", "host=no-such-host.invalid port=1 sslmode=disable",
       "could not translate host name \"no-such-host.invalid\"", false},
      {"unknown database",
       "host=127.0.0.1 port=" + port + " user=tolva dbname=nosuchdb sslmode=disable",
       "database \"nosuchdb\" does not exist", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a configured server only the unknown database case is passed over, the one case that
    // needs a real server's answer.
    if (c.needsServer && !url) continue;
    auto opened = quiz_store::DAL::New(io.Loops(), core::Context(), c.conn);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().Text().find(c.text), std::string::npos) << opened.error().Text();
  }
}

// A statement past its deadline on a server that never answers, nor the cancel: the
// connection is closed once the grace has passed, never lent out again.
TEST(QuizStoreOpening, AStatementThatOutlivesTheCancelGraceClosesItsConnection) {
  core::EventLoops io(1);
  quiz_store_test::StallingServer server;
  auto pool =
      quiz_store::pg::Pool::New(io.Loops(), "host=127.0.0.1 port=" + std::to_string(server.Port()) +
                                                " user=u dbname=d sslmode=disable");
  ASSERT_TRUE(pool) << pool.error().Text();
  // The deadline covers the statement alone; the grace given to the cancel comes on top of it.
  auto ping = io.Spawn(0, (*pool)->Ping(core::Context().WithTimeout(300ms)));
  auto pinged = ping.get();
  ASSERT_FALSE(pinged);
  EXPECT_TRUE(pinged.error().Is(core::ErrorKind::kDeadlineExceeded)) << pinged.error().Text();
  // Polled, because the ping may return at its deadline while the connection is still waiting out
  // the grace.
  EXPECT_TRUE(testlib::WaitFor([&] { return (*pool)->GetStats().open == 0; }));
  (*pool)->Close();
}

TEST(QuizStoreOpening, PingNotAnsweredWithinASecondFails) {
  core::EventLoops io(4);
  quiz_store_test::StallingServer server;
  const std::string conn =
      "host=127.0.0.1 port=" + std::to_string(server.Port()) + " user=u dbname=d sslmode=disable";
  const auto start = steady_clock::now();
  auto opened = quiz_store::DAL::New(io.Loops(), core::Context(), conn);
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(core::ErrorKind::kDeadlineExceeded)) << opened.error().Text();
  // Shows that the opening really waited for the deadline and did not fail early for another
  // reason; the margin below one second allows for timing differences.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);  // bounded by the ping's deadline, not by the server

  // Cancelled before the opening starts. The caller's cancellation must be reported as such and
  // not as the ping's own deadline, though the server is just as silent.
  core::Context parent = core::Context().WithCancel();
  parent.Cancel();
  auto canceled = quiz_store::DAL::New(io.Loops(), parent, conn);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(core::ErrorKind::kCanceled)) << canceled.error().Text();
}

}  // namespace
