/*
 * Runs the upload handlers against in-memory fakes and checks the answer, the stored content, the
 * log records and the metrics. Harness wires a writer, a store and a logger into a controller; a
 * test fills the request's form and sets failures, calls Run, and then reads what the fakes kept.
 * Everything must be set up before Run, which returns once the handler has finished. The fakes
 * accumulate what they see, so each table case gets a new Harness.
 */
#include "quiz_files/quiz_files.hpp"
#include "core/event_loops.hpp"
#include "metrics/registry.hpp"
#include "quiz_files/request_checks.hpp"

#include "fakes.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <thread>

namespace {

namespace asio = boost::asio;
using quiz_files::QuizFiles;
using namespace quiz_files_test;

// Must equal the Qid that FakeQuizRepository puts in its quiz, since the writer's calls are
// compared with it.
constexpr char kQid[] = "3f2c1a9e-4b7d-4c1e-9a0b-123456789abc";

// Member order matters: the controller's initializer uses writer, store and logger, so they are
// declared before it. The logger is passed as a plain pointer, and being declared earlier it is
// also destroyed after the controller member.
struct Harness {
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<FakeDal> store = std::make_shared<FakeDal>();
  RecordingLogger logger;
  std::shared_ptr<QuizFiles> controller = QuizFiles::New(writer, store, &logger);
  FakeRequest req;

  // Signs the request in. Tests of a missing account replace the whole request to get rid of this
  // value.
  Harness() { req.SetLocal("id", std::string("acc-1")); }

  enum class Route { kImages, kCustom };
  // Runs one handler on an event loop, as the server does.
  void Run(Route route) {
    core::EventLoops loops(1);
    // The coroutine reads its captures from this lambda object, so the object has to stay alive
    // until loops.Run returns.
    auto handler = [this, route]() -> asio::awaitable<core::Status> {
      if (route == Route::kImages) co_return co_await controller->UploadImages(req);
      co_return co_await controller->UploadCustom(req);
    };
    // The handler must succeed even when the answer is a 400 or a 500: refusals are told through
    // the response, not through the returned status. A failed ASSERT leaves Run, not the calling
    // test.
    ASSERT_TRUE(loops.Run(handler()).has_value());
    // Checked after the handler is done, so a pointer that still locks means something kept the
    // stream.
    for (const auto& w : writer->Seen()) EXPECT_TRUE(w.expired()) << "a stream was left open";
  }
  // Works on a body that is a JSON array of strings, as a 500 from the uploads carries. Other
  // bodies such as "OK" do not parse, so tests check the status first.
  std::vector<std::string> FailureTexts() const {
    std::vector<std::string> out;
    const boost::json::value parsed = boost::json::parse(req.body);
    for (const auto& v : parsed.as_array()) out.emplace_back(v.as_string().c_str());
    return out;
  }
};

TEST(ParseQuizId, AcceptsSignedDecimalOnly) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
    const char* why;  // for failures
  };
  // The table sits on both edges of the 64-bit range: 9223372036854775807 parses, one more is out
  // of range rather than bad syntax. Signs and leading zeros are accepted, while blanks,
  // separators, prefixes and non-ASCII digits are not.
  const Case cases[] = {
      {"42", 42, nullptr},
      {"+42", 42, nullptr},
      {"-7", -7, nullptr},
      {"0007", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"99999999999999999999999", std::nullopt, "value out of range"},
      {"", std::nullopt, "invalid syntax"},
      {"+", std::nullopt, "invalid syntax"},
      {" 42", std::nullopt, "invalid syntax"},
      {"4 2", std::nullopt, "invalid syntax"},
      {"1_000", std::nullopt, "invalid syntax"},
      {"0x1f", std::nullopt, "invalid syntax"},
      {"--1", std::nullopt, "invalid syntax"},
      {"١٢", std::nullopt, "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = quiz_files::ParseQuizId(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      // The input is quoted back as given: "4 2" yields parsing "4 2": invalid syntax.
      EXPECT_EQ(got.error().Text(), std::string("parsing \"") + c.in + "\": " + c.why);
    }
  }
  // Quotes and control characters are escaped in the quoted input. The expected text is a raw
  // string, so its backslashes are real characters: the newline comes out as the four characters
  // \x0a.
  EXPECT_EQ(quiz_files::ParseQuizId("a\"\n").error().Text(),
            R"(parsing "a\"\x0a": invalid syntax)");
}

TEST(QuizFiles, NameAndRouteOrder) {
  // Drops the handlers and keeps method and path, in the order of registration. The paths are
  // registered without the /quiz prefix that the log records show.
  struct Recorder : http::Router {
    void Add(std::string_view method, std::string_view path, http::Handler) override {
      routes.push_back(std::string(method) + " " + std::string(path));
    }
    std::vector<std::string> routes;
  } router;
  // Built without a logger or a registry, so both arguments have to stay optional.
  auto c = QuizFiles::New(std::make_shared<FakeWriter>(), std::make_shared<FakeDal>());
  EXPECT_EQ(c->Name(), "quiz");
  c->Register(router);
  EXPECT_EQ(router.routes, (std::vector<std::string>{"PUT /customization", "PUT /putImages"}));
}

TEST(QuizFiles, RequestChecksOnBothRoutes) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    int status;
    std::string body;
  };
  // Cases follow the checks from account to form to quiz id to lookup. The first two expect the
  // values a fresh FakeRequest starts with, status 200 and no body; a plain SendStatus(200) would
  // have left "OK" there.
  const Case cases[] = {
      {"no account id", [](Harness& h) { h.req = FakeRequest(); }, 200, ""},
      {"account id not text",
       [](Harness& h) {
         h.req = FakeRequest();
         // The key is present but holds an int, so looking it up as text must fail just like a
         // missing one.
         h.req.SetLocal("id", 5);
       },
       200, ""},
      {"no form", [](Harness& h) { h.req.formError = core::Error("not multipart"); }, 400,
       "expecting multipart form file"},
      {"no quiz field", [](Harness&) {}, 424, "no quiz id provided"},
      {"quiz only as a file part",
       [](Harness& h) { h.req.form.AddFile(MemoryPart("quiz", "q.txt", "1")); }, 424,
       "no quiz id provided"},
      {"quiz not a number", [](Harness& h) { h.req.form.AddValue("quiz", "12a"); }, 400,
       "not valid quiz id provided parsing \"12a\": invalid syntax"},
      {"only the first quiz value counts",
       [](Harness& h) {
         // The second value alone would be valid, so a 400 that quotes "x" shows that the first
         // one was used.
         h.req.form.AddValue("quiz", "x");
         h.req.form.AddValue("quiz", "1");
       },
       400, "not valid quiz id provided parsing \"x\": invalid syntax"},
      {"store fails",
       [](Harness& h) {
         h.req.form.AddValue("quiz", "1");
         h.store->repo.failure = core::Error(core::ErrorKind::kNoRows, "no rows in result set");
       },
       406, "not exists quiz id provided no rows in result set"},
  };
  for (auto route : {Harness::Route::kImages, Harness::Route::kCustom}) {
    for (const auto& c : cases) {
      Harness h;
      // One part for each route, so that an upload could happen on either and the check for no
      // calls means something. They are added before setup, so a case that replaces the request
      // loses them too.
      h.req.form.AddFile(MemoryPart("image", "a.png", "A"));
      h.req.form.AddFile(MemoryPart("script", "s.js", "S"));
      c.setup(h);
      h.Run(route);
      EXPECT_EQ(h.req.status, c.status) << c.name;
      EXPECT_EQ(h.req.body, c.body) << c.name;
      // These refusals are plain text without a type, unlike the JSON answers of the upload tests.
      EXPECT_EQ(h.req.contentType, "") << c.name;
      EXPECT_TRUE(h.writer->Calls().empty()) << c.name;
    }
  }
}

// Only a missing quiz, or values the store cannot handle, are final; every other
// failure is the store's (or the request's) state at the time, and the client is told
// to come back.
TEST(QuizFiles, LookupFailuresAre406OnlyWhenAskingAgainCannotHelp) {
  using core::ErrorKind;
  constexpr const char* kUnavailable = "Quiz lookup unavailable";
  struct Case {
    core::Error failure;
    int status;
    const char* warning;  // the record's message; null: none
  };
  // Two kinds end in 406: no rows, which is an ordinary answer and leaves no record, and a value
  // that cannot be handled, which is logged as refused. Closed, cancelled, timed out and plain
  // errors without a kind all give 503 and the same warning.
  const Case cases[] = {
      {core::Error(ErrorKind::kNoRows, "no rows in result set"), 406, nullptr},
      {core::Error(ErrorKind::kInvalidValue, "cannot scan column 23 \"parent_ids\": NULL element"),
       406, "Quiz lookup refused"},
      {core::Error(ErrorKind::kClosed, "pool closed"), 503, kUnavailable},
      {core::Error::Canceled(), 503, kUnavailable},
      {core::Error::DeadlineExceeded(), 503, kUnavailable},
      {core::Error("ERROR: canceling statement due to statement timeout (SQLSTATE 57014)"), 503,
       kUnavailable},
      {core::Error("connecting: connection refused"), 503, kUnavailable},
  };
  for (auto route : {Harness::Route::kImages, Harness::Route::kCustom}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.failure.Text());
      Harness h;
      // A negative id shows that the log carries the number as the client wrote it: the store is
      // asked with the unsigned form, where -7 is 18446744073709551609.
      h.req.form.AddValue("quiz", "-7");
      h.req.form.AddFile(MemoryPart("image", "a.png", "A"));
      h.store->repo.failure = c.failure;
      h.Run(route);
      EXPECT_EQ(h.req.status, c.status);
      EXPECT_EQ(h.req.body, "not exists quiz id provided " + c.failure.Text());
      using Headers = std::vector<std::pair<std::string, std::string>>;
      const Headers retry = {{"Retry-After", "1"}};
      // The whole header list is compared, so a 406 must carry no headers and a 503 exactly this
      // one.
      EXPECT_EQ(h.req.headers, c.status == 503 ? retry : Headers());
      EXPECT_TRUE(h.writer->Calls().empty());
      const auto records = h.logger.Records();
      // ASSERT rather than EXPECT, because records[0] is read below.
      ASSERT_EQ(records.size(), c.warning ? 1u : 0u);
      if (c.warning) {
        EXPECT_EQ(records[0].msg, c.warning);
        EXPECT_EQ(records[0].level, support::Level::kWarn);
        // The fake request reports putImages on both routes, so the customization label has to
        // come from the handler itself.
        EXPECT_EQ(records[0].fields.at("route"), route == Harness::Route::kImages
                                                     ? "PUT /quiz/putImages"
                                                     : "PUT /quiz/customization");
        EXPECT_EQ(records[0].fields.at("quiz"), "-7");
        EXPECT_EQ(records[0].fields.at("error"), c.failure.Text());
      }
    }
  }
}

// A 500 leaves one error record naming the route, the quiz and every failure; other
// answers leave none.
TEST(QuizFiles, EveryFailedAnswerLeavesOneErrorRecord) {
  // Text depends on whether there is a name: ("fonts", "a") gives "fonts a refused", ("script",
  // "") gives "script refused".
  const auto refuseAll = [](const std::string& op, const std::string& name) {
    return std::optional<std::string>(op + (name.empty() ? "" : " " + name) + " refused");
  };
  struct Case {
    Harness::Route route;
    const char* part;
    // errors is the start of the first failure. For images it stops after "images " because the
    // stored name is generated and not known here.
    std::string routeName, errors;
  };
  const Case cases[] = {
      {Harness::Route::kImages, "image", "PUT /quiz/putImages", "images "},
      {Harness::Route::kCustom, "fonts", "PUT /quiz/customization", "fonts a refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routeName);
    // The same form without the failing hook first, to show that a 200 leaves no record.
    Harness fine;
    fine.req.form.AddValue("quiz", "12");
    fine.req.form.AddFile(MemoryPart(c.part, "a", "A"));
    fine.Run(c.route);
    EXPECT_EQ(fine.req.status, 200);
    EXPECT_TRUE(fine.logger.Records().empty());

    Harness h;
    h.req.form.AddValue("quiz", "12");
    h.req.form.AddFile(MemoryPart(c.part, "a", "A"));
    h.req.form.AddFile(MemoryPart(c.part, "b", "B"));
    h.writer->fail = refuseAll;
    h.Run(c.route);
    ASSERT_EQ(h.req.status, 500);
    const auto records = h.logger.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, support::Level::kError);
    EXPECT_EQ(records[0].msg, "Request failed");
    EXPECT_EQ(records[0].fields.at("route"), c.routeName);
    EXPECT_EQ(records[0].fields.at("quiz"), "12");
    // Every failure of the answer, in its order.
    const auto texts = h.FailureTexts();
    ASSERT_EQ(texts.size(), 2u);
    // The record joins the same texts the client gets, in the same order, with "; " between them.
    EXPECT_EQ(records[0].fields.at("error"), texts[0] + "; " + texts[1]);
    EXPECT_TRUE(texts[0].starts_with(c.errors)) << texts[0];
  }
}

TEST(QuizFiles, NegativeIdReachesTheStoreWithTheSameBits) {
  Harness h;
  h.req.form.AddValue("quiz", "-1");
  h.Run(Harness::Route::kImages);
  // The id is parsed as signed and handed over unsigned. -1 becomes 2^64 - 1, all 64 bits set,
  // with no range check in between.
  EXPECT_EQ(h.store->repo.lastQuizId, std::uint64_t{0xFFFFFFFFFFFFFFFF});
  EXPECT_EQ(h.store->repo.lastAccount, "acc-1");
  // Without image parts the answer is an empty object, so the lookup can be tested without any
  // upload.
  EXPECT_EQ(h.req.body, "{}");
  EXPECT_EQ(h.req.contentType, "application/json");
}

TEST(UploadImages, StoresEveryPartUnderItsOwnNameAndMapsTheLaterDuplicate) {
  Harness h;
  h.req.form.AddValue("quiz", "+12");
  h.req.form.AddFile(MemoryPart("image", "a.png", "first a"));
  h.req.form.AddFile(MemoryPart("other", "x.png", "ignored"));
  h.req.form.AddFile(MemoryPart("image", "b<&>.png", "bee"));
  h.req.form.AddFile(MemoryPart("image", "a.png", "second a"));
  h.Run(Harness::Route::kImages);

  ASSERT_EQ(h.req.status, 200) << h.req.body;
  EXPECT_EQ(h.req.contentType, "application/json");
  // Looked for in the raw body, because parsing would turn the escapes back into <, & and > and
  // hide whether they were there.
  EXPECT_NE(h.req.body.find(R"("b\u003c\u0026\u003e.png":)"), std::string::npos) << h.req.body;
  const boost::json::value parsed = boost::json::parse(h.req.body);
  const auto& answer = parsed.as_object();
  // Three image parts but two keys: a.png occurs twice and the answer can name just one of them.
  // The "other" part is not counted at all.
  ASSERT_EQ(answer.size(), 2u);

  const auto calls = h.writer->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].qid, kQid);
  ASSERT_EQ(calls[0].contents.size(), 3u);  // both a.png parts are stored
  // Stored names are generated, so the test goes through the answer to find them. The later a.png
  // must lead to "second a", which is 8 bytes long.
  const std::string nameA(answer.at("a.png").as_string().c_str());
  const std::string nameB(answer.at("b<&>.png").as_string().c_str());
  EXPECT_EQ(calls[0].contents.at(nameA), "second a");
  EXPECT_EQ(calls[0].contents.at(nameB), "bee");
  EXPECT_EQ(calls[0].sizes.at(nameA), 8);
  // Covers the first a.png too, which is stored although no key in the answer leads to it.
  for (const auto& [name, content] : calls[0].contents) EXPECT_EQ(name.size(), 20u);
}

TEST(UploadImages, NoImageFilePartAnswersEmptyObjectWithoutWriting) {
  Harness h;
  h.req.form.AddValue("quiz", "1");
  // A text value under the right field name is not a file part and must not count as an image.
  h.req.form.AddValue("image", "just text");
  h.Run(Harness::Route::kImages);
  EXPECT_EQ(h.req.status, 200);
  EXPECT_EQ(h.req.body, "{}");
  EXPECT_TRUE(h.writer->Calls().empty());
}

TEST(UploadImages, ReadAndWriterFailuresAreListedAndNamesWithheld) {
  Harness h;
  h.req.form.AddValue("quiz", "1");
  h.req.form.AddFile(BrokenPart("image", "broken.png"));
  h.req.form.AddFile(MemoryPart("image", "ok.png", "ok"));
  h.req.form.AddFile(MemoryPart("image", "two.png", "2"));
  h.Run(Harness::Route::kImages);
  ASSERT_EQ(h.req.status, 500);
  EXPECT_EQ(h.req.contentType, "application/json");
  const auto texts = h.FailureTexts();
  ASSERT_EQ(texts.size(), 1u);
  // Just the suffix is compared, since the text before it describes the failed open.
  EXPECT_TRUE(texts[0].ends_with(" => imgs read")) << texts[0];
  ASSERT_EQ(h.writer->Calls().size(), 1u);
  // One unreadable part does not stop the other two, yet the answer lists failures alone and gives
  // no stored names.
  EXPECT_EQ(h.writer->Calls()[0].contents.size(), 2u);  // the others were still stored

  Harness w;
  w.req.form.AddValue("quiz", "1");
  w.req.form.AddFile(MemoryPart("image", "one.png", "1"));
  w.req.form.AddFile(MemoryPart("image", "two.png", "2"));
  // Refuses every image. The names it sees are the generated ones, so the checks below compare
  // just the start and end of each text.
  w.writer->fail = [](const std::string& op, const std::string& name) {
    return std::optional<std::string>(op + " " + name + " refused");
  };
  w.Run(Harness::Route::kImages);
  ASSERT_EQ(w.req.status, 500);
  const auto writerTexts = w.FailureTexts();
  ASSERT_EQ(writerTexts.size(), 2u);
  for (const auto& t : writerTexts)
    EXPECT_TRUE(t.starts_with("images ") && t.ends_with(" refused"));
}

TEST(UploadCustom, StoresFirstScriptAndStyleAndLaterDuplicateFont) {
  Harness h;
  h.req.form.AddValue("quiz", "1");
  h.req.form.AddValue("script", "value parts do not count");
  h.req.form.AddFile(MemoryPart("script", "one.js", "script 1"));
  // Opening this part would fail and turn the answer into a 500, so the 200 below proves that the
  // second script is left alone.
  h.req.form.AddFile(BrokenPart("script", "two.js"));  // never opened
  h.req.form.AddFile(MemoryPart("style", "one.css", "style 1"));
  h.req.form.AddFile(MemoryPart("style", "two.css", "style 2"));
  h.req.form.AddFile(MemoryPart("fonts", "A.woff", "old A"));
  h.req.form.AddFile(MemoryPart("fonts", "B.woff", "B"));
  h.req.form.AddFile(MemoryPart("fonts", "A.woff", "new A!"));
  h.Run(Harness::Route::kCustom);

  ASSERT_EQ(h.req.status, 200) << h.req.body;
  EXPECT_EQ(h.req.body, "OK");
  // The three uploads overlap and may be recorded in any order, so they are looked up by kind
  // instead of by position.
  std::map<std::string, FakeWriter::Call> byOp;
  for (auto& c : h.writer->Calls()) byOp[c.op] = c;
  ASSERT_EQ(byOp.size(), 3u);
  EXPECT_EQ(byOp["script"].contents.at(""), "script 1");
  EXPECT_EQ(byOp["style"].contents.at(""), "style 1");
  EXPECT_EQ(byOp["style"].sizes.at(""), 7);
  EXPECT_EQ(byOp["fonts"].contents,
            (std::map<std::string, std::string>{{"A.woff", "new A!"}, {"B.woff", "B"}}));
  // Sizes must follow the same duplicate as the contents: "new A!" has 6 bytes, while "old A"
  // would give 5.
  EXPECT_EQ(byOp["fonts"].sizes,
            (std::map<std::string, std::int64_t>{{"A.woff", 6}, {"B.woff", 1}}));
}

TEST(UploadCustom, NoAssetFieldsAnswersOk) {
  Harness h;
  h.req.form.AddValue("quiz", "1");
  // Neither part counts on this route: fonts arrives as text and the file sits under a field that
  // belongs to the other route.
  h.req.form.AddValue("fonts", "text");
  h.req.form.AddFile(MemoryPart("image", "a.png", "A"));
  h.Run(Harness::Route::kCustom);
  EXPECT_EQ(h.req.status, 200);
  EXPECT_EQ(h.req.body, "OK");
  EXPECT_TRUE(h.writer->Calls().empty());
}

TEST(UploadCustom, FontsStillUploadedWithEmptyMapsWhenNoneOpens) {
  Harness h;
  h.req.form.AddValue("quiz", "1");
  h.req.form.AddFile(BrokenPart("fonts", "a.woff"));
  h.req.form.AddFile(BrokenPart("fonts", "b.woff"));
  h.Run(Harness::Route::kCustom);
  ASSERT_EQ(h.req.status, 500);
  const auto texts = h.FailureTexts();
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& t : texts) EXPECT_TRUE(t.ends_with(" => fonts read")) << t;
  const auto calls = h.writer->Calls();
  // The presence of fonts parts decides whether the upload runs, not whether one could be opened.
  // Hence one call with both maps empty, next to two read failures.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "fonts");
  EXPECT_TRUE(calls[0].contents.empty());
  EXPECT_TRUE(calls[0].sizes.empty());
}

TEST(UploadCustom, EveryFailureListedOnceWithItsSuffix) {
  Harness h;
  h.req.form.AddValue("quiz", "1");
  h.req.form.AddFile(MemoryPart("script", "s.js", "s"));
  h.req.form.AddFile(BrokenPart("style", "s.css"));
  h.req.form.AddFile(BrokenPart("fonts", "broken.woff"));
  h.req.form.AddFile(MemoryPart("fonts", "f1.woff", "1"));
  h.req.form.AddFile(MemoryPart("fonts", "f2.woff", "2"));
  h.writer->fail = [](const std::string& op, const std::string& name) {
    return std::optional<std::string>(op + (name.empty() ? "" : " " + name) + " refused");
  };
  h.Run(Harness::Route::kCustom);
  ASSERT_EQ(h.req.status, 500);
  const auto texts = h.FailureTexts();
  // Five failures from five parts: the style and one font cannot be read, the script and two fonts
  // are refused by the writer.
  ASSERT_EQ(texts.size(), 5u);
  // Checks that exactly one text matches and returns its position, so a call whose result is
  // dropped still tests something. Without a match it returns texts.size().
  const auto index = [&](const std::function<bool(const std::string&)>& match) {
    const auto n = std::count_if(texts.begin(), texts.end(), match);
    EXPECT_EQ(n, 1) << "each failure once";
    return std::find_if(texts.begin(), texts.end(), match) - texts.begin();
  };
  const auto is = [](std::string want) {
    // Captured by value because the returned lambda outlives the parameter.
    return [want](const std::string& t) { return t == want; };
  };
  const auto endsWith = [](std::string suffix) {
    return [suffix](const std::string& t) { return t.ends_with(suffix); };
  };
  const auto fontRead = index(endsWith(" => fonts read"));
  index(endsWith(" => style read"));
  // The script's refusal gets a suffix, while the fonts' refusals below are passed on as the
  // writer gave them.
  index(is("script refused => script upload"));
  // Fonts that failed to open come before the fonts task's own failures, unchanged.
  EXPECT_LT(fontRead, index(is("fonts f1.woff refused")));
  EXPECT_LT(fontRead, index(is("fonts f2.woff refused")));
}

TEST(UploadCustom, TheThreeKindsUploadAtTheSameTime) {
  // Each upload waits until all three are in flight; uploads run one after another
  // would never get there and fail after the grace period instead.
  Harness h;
  h.req.form.AddValue("quiz", "1");
  h.req.form.AddFile(MemoryPart("script", "s.js", "s"));
  h.req.form.AddFile(MemoryPart("style", "s.css", "c"));
  h.req.form.AddFile(MemoryPart("fonts", "f.woff", "f"));
  auto inFlight = std::make_shared<std::atomic<int>>(0);
  auto sawAll = std::make_shared<std::atomic<int>>(0);
  h.writer->during = [inFlight, sawAll](std::string) -> asio::awaitable<void> {
    inFlight->fetch_add(1);
    // Waiting on a timer suspends the coroutine and leaves the loop free to start the other
    // uploads. A blocking sleep could keep them from ever starting.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // At most 500 waits of 10 ms, about 5 seconds, before an upload gives up.
    for (int i = 0; i < 500 && inFlight->load() < 3; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    // inFlight is not counted down, so once it reaches 3 it stays there and an upload that wakes
    // late still sees all three.
    if (inFlight->load() == 3) sawAll->fetch_add(1);
  };
  h.Run(Harness::Route::kCustom);
  EXPECT_EQ(h.req.body, "OK");
  EXPECT_EQ(sawAll->load(), 3);
}

}  // namespace

// The value of one series in a scrape ("name{labels}"), or -1 when it is not there.
double Scraped(const std::string& exposition, const std::string& series) {
  // The newline in front and the space behind make the match exact, so a longer name that contains
  // the series is not taken for it. A series on the very first line would be missed, but a scrape
  // begins with a HELP line.
  const auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the series and the space. For "\nx 3\n" and series x, at is 0 and the
  // number starts at 0 + 1 + 2 = 3; stod stops at the line's end.
  return std::stod(exposition.substr(at + series.size() + 2));
}

TEST(QuizFiles, UploadsAndLookupsAreCountedByKindAndOutcome) {
  using core::ErrorKind;
  struct Case {
    const char* what;
    Harness::Route route;
    std::vector<form::FormFile> parts;
    // Despite its name it covers every image and, among the fonts, f1.woff. Scripts, styles and
    // other fonts still go through.
    bool storeRefusesFonts1AndImages;
    std::optional<core::Error> lookup;
    std::map<std::string, double> want;  // series -> value
  };
  // Labels must come in the order the registry prints them, kind before outcome. The kinds are
  // singular here, "image" and "font", while the writer's operations are "images" and "fonts".
  const auto uploads = [](const char* kind, const char* outcome) {
    return std::string("quiz_assets_uploads_total{kind=\"") + kind + "\",outcome=\"" + outcome +
           "\"}";
  };
  const auto lookups = [](const char* outcome) {
    return std::string("quiz_assets_quiz_lookups_total{outcome=\"") + outcome + "\"}";
  };
  // Not const, because the loop moves the parts out of each case. In the customization case b.woff
  // cannot be read and f1.woff is refused, which makes 2 failed fonts, and f2.woff is the 1
  // stored.
  Case cases[] = {
      {"images: one unreadable, two stored",
       Harness::Route::kImages,
       {BrokenPart("image", "b.png"), MemoryPart("image", "a.png", "A"),
        MemoryPart("image", "c.png", "C")},
       false,
       std::nullopt,
       {{uploads("image", "stored"), 2}, {uploads("image", "failed"), 1}, {lookups("found"), 1}}},
      {"images: the store refuses both",
       Harness::Route::kImages,
       {MemoryPart("image", "a.png", "A"), MemoryPart("image", "c.png", "C")},
       true,
       std::nullopt,
       {{uploads("image", "stored"), 0}, {uploads("image", "failed"), 2}}},
      {"customization: every kind, some failing",
       Harness::Route::kCustom,
       {MemoryPart("script", "s.js", "s"), BrokenPart("style", "s.css"),
        BrokenPart("fonts", "b.woff"), MemoryPart("fonts", "f1.woff", "1"),
        MemoryPart("fonts", "f2.woff", "2")},
       true,
       std::nullopt,
       {{uploads("script", "stored"), 1},
        {uploads("style", "failed"), 1},
        {uploads("font", "failed"), 2},
        {uploads("font", "stored"), 1}}},
      {"no such quiz: nothing uploaded",
       Harness::Route::kImages,
       {MemoryPart("image", "a.png", "A")},
       false,
       core::Error(ErrorKind::kNoRows, "no rows in result set"),
       {{lookups("not_found"), 1}, {lookups("found"), 0}, {uploads("image", "stored"), 0}}},
      {"a row that cannot be read",
       Harness::Route::kCustom,
       {},
       false,
       core::Error(ErrorKind::kInvalidValue, "cannot scan"),
       {{lookups("refused"), 1}}},
      {"the store closed",
       Harness::Route::kCustom,
       {},
       false,
       core::Error(ErrorKind::kClosed, "pool closed"),
       {{lookups("failed"), 1}, {"quiz_assets_quiz_lookup_duration_seconds_count", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new registry for each case, so the counters start at 0 and the expected values are totals.
    auto registry = std::make_shared<metrics::Registry>(core::Loops());
    Harness h;
    // Replaces the controller that Harness built without a registry, keeping the same writer,
    // store and logger.
    h.controller = QuizFiles::New(h.writer, h.store, &h.logger, registry);
    h.req.form.AddValue("quiz", "1");
    for (auto& p : c.parts) h.req.form.AddFile(std::move(p));
    h.store->repo.failure = c.lookup;
    if (c.storeRefusesFonts1AndImages) {
      h.writer->fail = [](const std::string& op, const std::string& name) {
        return op == "images" || name == "f1.woff" ? std::optional<std::string>("refused")
                                                   : std::nullopt;
      };
    }
    h.Run(c.route);
    const std::string scrape = registry->Exposition();
    // A missing series reads as -1, so an expected 0 also demands that the series is listed before
    // anything was counted in it.
    for (const auto& [series, value] : c.want) EXPECT_EQ(Scraped(scrape, series), value) << series;
  }
}
