// PUT /quiz/putImages through the running binary, against the real database and store.

#include "e2e_fixture.hpp"
#include "private_store.hpp"
#include "testlib/descriptors.hpp"
#include "testlib/wait.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace e2e {
namespace {

constexpr char kImages[] = "/quiz/putImages";
constexpr char kPlain[] = "text/plain; charset=utf-8";

bool IsGeneratedName(const std::string& name) {
  if (name.size() != 20) return false;
  for (char c : name)
    if (std::string_view("0123456789abcdefghijklmnopqrstuv").find(c) == std::string_view::npos)
      return false;
  return name.back() == '0' || name.back() == 'g';
}

TEST_F(ServiceTest, ImagesRequestChecks) {
  const auto [otherId, otherQid] = rows_->Insert(NewAccountId());
  struct Case {
    const char* name;
    std::vector<Part> parts;
    int status;
    std::string bodyPrefix;
  };
  const std::vector<Case> cases = {
      {"no quiz field", {{"image", "a.png", "A"}}, 424, "no quiz id provided"},
      {"quiz as a file part",
       {{"quiz", "q.txt", std::to_string(quizId_)}},
       424,
       "no quiz id provided"},
      {"empty quiz", {{"quiz", std::nullopt, ""}}, 400, "not valid quiz id provided "},
      {"quiz with a space", {{"quiz", std::nullopt, " 1"}}, 400, "not valid quiz id provided "},
      {"quiz above int64",
       {{"quiz", std::nullopt, "9223372036854775808"}},
       400,
       "not valid quiz id provided "},
      {"another account's quiz",
       {{"quiz", std::nullopt, std::to_string(otherId)}},
       406,
       "not exists quiz id provided "},
      {"no such quiz", {{"quiz", std::nullopt, "-5"}}, 406, "not exists quiz id provided "},
  };
  for (const auto& c : cases) {
    const Response r = Put(kImages, c.parts);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.bodyPrefix)) << c.name << ": " << r.body;
    EXPECT_EQ(r.Header("content-type"), kPlain) << c.name;
  }
  // The parser's text names the value; the store's text follows its prefix.
  EXPECT_NE(Put(kImages, {{"quiz", std::nullopt, "12x"}}).body.find("12x"), std::string::npos);
  EXPECT_GT(Put(kImages, {{"quiz", std::nullopt, "-5"}}).body.size(),
            std::string("not exists quiz id provided ").size());

  // Not a multipart body at all.
  RequestOptions o;
  o.path = kImages;
  o.token = token_;
  o.body = "{\"quiz\":1}";
  o.contentType = "application/json";
  const Response notForm = SendRaw(service_->Port(), BuildRequest(o));
  EXPECT_EQ(notForm.status, 400);
  EXPECT_EQ(notForm.body, "expecting multipart form file");

  // A leading plus passes; with two values only the first counts.
  const Response plus = Put(kImages, {{"quiz", std::nullopt, "+" + std::to_string(quizId_)},
                                      {"quiz", std::nullopt, "junk"}});
  EXPECT_EQ(plus.status, 200) << plus.body;
  EXPECT_EQ(plus.body, "{}");
  EXPECT_TRUE(ListKeys(s3_, "tolvaimages/" + otherQid + "/").empty());
}

TEST_F(ServiceTest, ImagesStoredByteExactUnderGeneratedNames) {
  const std::string a1 = Binary(70000, 1), a2 = Binary(3, 2), b = Binary(256, 3), c = Binary(0, 0),
                    d = Binary(1234, 4);
  const Response r = Put(kImages, {Quiz(),
                                   {"image", "a.png", a1},
                                   {"image", "b<&>é.png", b},
                                   {"image", "dir/sub/c.png", c},
                                   {"image", std::nullopt, "value part, ignored"},
                                   {"other", "x.png", "ignored"},
                                   {"image", "a.png", a2},
                                   {"image", "no-extension", d}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_NE(r.body.find(R"("b\u003c\u0026\u003eé.png":")"), std::string::npos) << r.body;
  const auto names = AsObject(r.body);
  ASSERT_EQ(names.size(), 4u) << r.body;
  for (const auto& [file, name] : names) EXPECT_TRUE(IsGeneratedName(name)) << name;

  const std::map<std::string, std::string> want = {
      {"a.png", a2}, {"b<&>é.png", b}, {"c.png", c}, {"no-extension", d}};
  for (const auto& [file, content] : want) {
    ASSERT_TRUE(names.count(file)) << file << " missing in " << r.body;
    const StoredObject o = GetObject(s3_, "tolvaimages/" + qid_ + "/" + names.at(file));
    EXPECT_EQ(o.status, 200) << file;
    EXPECT_TRUE(o.body == content) << file << ": stored bytes differ";
    EXPECT_EQ(o.contentType, "application/octet-stream") << file;
  }
  // Both a.png parts were stored, each under its own name.
  const auto keys = ListKeys(s3_, "tolvaimages/" + qid_ + "/");
  EXPECT_EQ(keys.size(), 5u);
  int firstA = 0;
  for (const auto& k : keys) {
    const StoredObject o = GetObject(s3_, k);
    if (o.body == a1) ++firstA;
  }
  EXPECT_EQ(firstA, 1);
}

// Parts that went to the request's temporary file (no form memory at all) are told by
// the leading bytes the reader kept: the PNG and the font get their types, the SVG and
// the HTML file sent as images stay opaque.
class DetectedTypesFromTemporaryFiles : public ServiceTest {
  std::map<std::string, std::string> ExtraEnv() const override {
    return {{"HTTP_FORM_MEMORY", "0"}, {"S3_CONTENT_TYPES", "detect"}};
  }
};

TEST_F(DetectedTypesFromTemporaryFiles, AreToldByTheBytesTheReaderKept) {
  const std::map<std::string, std::pair<std::string, std::string>> images = {
      {"a.png", {"\x89PNG\r\n\x1a\n" + Binary(70000, 5), "image/png"}},
      {"b.svg", {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "application/octet-stream"}},
      {"c.png", {"<!doctype html><script>alert(1)</script>", "application/octet-stream"}},
  };
  std::vector<Part> parts = {Quiz()};
  for (const auto& [name, bytes] : images) parts.push_back({"image", name, bytes.first});
  const auto r = Put(kImages, parts);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto names = AsObject(r.body);
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    const auto stored = GetObject(s3_, "tolvaimages/" + qid_ + "/" + names.at(name));
    EXPECT_TRUE(stored.body == bytes.first);
    EXPECT_EQ(stored.contentType, bytes.second);
  }
  const auto custom = Put(
      "/quiz/customization",
      {Quiz(), Part{"fonts", "f.woff2", "wOF2" + Binary(5000, 7)}, Part{"style", "s.css", "a{}"}});
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(GetObject(s3_, "tolvafonts/" + qid_ + "/f.woff2").contentType, "font/woff2");
  EXPECT_EQ(GetObject(s3_, "tolvastyle/" + qid_ + ".css").contentType, "text/css; charset=utf-8");
}

TEST_F(ServiceTest, ImagesNoFilePartAnswersEmptyObject) {
  std::vector<Part> parts = {Quiz(), {"image", std::nullopt, "text"}};
  // 1000 parts in all is still within the parser's limit.
  for (int i = 0; i < 998; ++i) parts.push_back({"filler", std::nullopt, "x"});
  for (bool chunked : {false, true}) {
    const Response r = Put(kImages, parts, chunked);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.Header("content-type"), "application/json");
  }
  EXPECT_TRUE(ListKeys(s3_, "tolvaimages/" + qid_ + "/").empty());
}

TEST_F(ServiceTest, ImagesOfAQuizWithoutQidGoUnderTheNilUuid) {
  const auto [id, qid] = rows_->Insert(account_, /*nullQid=*/true);
  ASSERT_EQ(qid, "00000000-0000-0000-0000-000000000000");
  const Response r =
      Put(kImages, {{"quiz", std::nullopt, std::to_string(id)}, {"image", "n.png", "nil"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const StoredObject o = GetObject(s3_, "tolvaimages/" + qid + "/" + AsObject(r.body)["n.png"]);
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "nil");
}

TEST_F(ServiceTest, ImagesLargeChunkedAndGzipBodies) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked, gzip;
  };
  const Case cases[] = {
      {"20 MiB with a declared length", 20u << 20, false, false},
      {"chunked", 3u << 20, true, false},
      {"gzip", 1u << 20, false, true},
      {"chunked gzip", 100000, true, true},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    const std::string content = Binary(c.size, seed++);
    const Response r = Put(kImages, {Quiz(), {"image", "big.bin", content}}, c.chunked, c.gzip);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const StoredObject o =
        GetObject(s3_, "tolvaimages/" + qid_ + "/" + AsObject(r.body)["big.bin"]);
    EXPECT_EQ(o.body.size(), content.size()) << c.name;
    EXPECT_TRUE(o.body == content) << c.name << ": stored bytes differ";
  }
}

// Descriptors of the service, and how many of them still point at a removed file (a
// temporary file of a form that nobody closed).
std::pair<int, int> OpenDescriptors(pid_t pid) {
  const auto targets = testlib::DescriptorTargets(pid);
  const auto deleted = std::count_if(targets.begin(), targets.end(), [](const std::string& t) {
    return t.ends_with(" (deleted)");
  });
  return {static_cast<int>(targets.size()), static_cast<int>(deleted)};
}

TEST_F(ServiceTest, ImagesLeaveNoDescriptorOrTemporaryFileBehind) {
  // Above the in-memory share of a form, so the parts go through temporary files.
  const std::string big = Binary(18u << 20, 7);
  const std::vector<Part> parts = {Quiz(), {"image", "a.bin", big}, {"image", "b.bin", "b"}};
  const auto round = [&] {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Put(kImages, parts).status, 200);
      // A failed request check after the form was read, and a refused form.
      EXPECT_EQ(Put(kImages, {{"quiz", std::nullopt, "x"}, {"image", "a.bin", big}}).status, 400);
      EXPECT_EQ(Put("/quiz/customization", {Quiz(), {"fonts", "..", big}}).status, 500);
    }
  };
  // The store's connections are pooled per event loop and the kernel spreads the clients
  // over the loops: on one loop (one CPU) a warm-up round leaves the pool as full as it
  // gets, so any growth after it is a leak.
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  service_.reset();
  service_ = StartService(s3_);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(service_->WaitReady()) << service_->Proc().Stderr();
  round();
  // Read at once, without waiting: a request that has its answer holds nothing any more.
  const pid_t pid = service_->Proc().Pid();
  const auto [before, deletedBefore] = OpenDescriptors(pid);
  round();
  const auto [after, deletedAfter] = OpenDescriptors(pid);
  EXPECT_EQ(deletedBefore, 0);
  EXPECT_EQ(deletedAfter, 0) << "temporary files still open";
  EXPECT_LT(after - before, 4) << "descriptors grow with requests";
}

TEST_F(ServiceTest, ImagesTooManyPartsRefusedOnBothPaths) {
  std::vector<Part> parts = {Quiz()};
  for (int i = 0; i < 1000; ++i) parts.push_back({"image", "p" + std::to_string(i), "x"});
  const Response declared = Put(kImages, parts);
  EXPECT_EQ(declared.status, 400);
  EXPECT_FALSE(declared.body.empty());
  const Response chunked = Put(kImages, parts, /*chunked=*/true);
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.body, "expecting multipart form file");
  const Response gzip = Put(kImages, parts, false, /*gzip=*/true);
  EXPECT_EQ(gzip.status, 400);
  EXPECT_EQ(gzip.body, "expecting multipart form file");
  EXPECT_TRUE(ListKeys(s3_, "tolvaimages/" + qid_ + "/").empty());
}

TEST_F(ServiceTest, FileNameWithALineBreakMakesTheFormMalformed) {
  for (const char* name : {"a\nb.png", "a\rb.png", "\n"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    const Response images = Put(kImages, {Quiz(), {"image", name, "x"}});
    EXPECT_EQ(images.status, 400);
    EXPECT_EQ(images.body, "multipart: line break inside the Content-Disposition header");
    const Response fonts = Put("/quiz/customization", {Quiz(), {"fonts", name, "x"}});
    EXPECT_EQ(fonts.status, 400);
    EXPECT_EQ(fonts.body, images.body);
  }
  EXPECT_TRUE(ListKeys(s3_, "tolvaimages/" + qid_ + "/").empty());
  EXPECT_TRUE(ListKeys(s3_, "tolvafonts/" + qid_ + "/").empty());
}

TEST_F(ServiceTest, ImagesUnreachableStoreAnswersTheWritersTexts) {
  // Nothing listens on this port: every upload fails after the client's retries.
  const testlib::RefusingPort nobody;
  ServiceOptions o = Options("127.0.0.1:" + std::to_string(nobody.Port()));
  o.extraEnv["IS_PROD_LOG"] = "true";
  auto dead = std::make_unique<Service>(o);
  ASSERT_TRUE(dead->WaitReady()) << dead->Proc().Stderr();
  const Response r = PutForm(dead->Port(), kImages, token_,
                             {Quiz(), {"image", "a.png", "A"}, {"image", "b.png", "B"}});
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  const auto texts = AsArray(r.body);
  ASSERT_EQ(texts.size(), 2u) << r.body;
  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty());
    EXPECT_FALSE(t.ends_with(" => imgs read")) << t;
  }
  EXPECT_EQ(r.body.find(".png"), std::string::npos) << "stored names are not returned";

  // One error record with the route, the quiz and every failure of the answer.
  ASSERT_TRUE(dead->Proc().WaitForStderr("Request failed", std::chrono::seconds(10)));
  dead->Proc().Signal(SIGTERM);
  ASSERT_EQ(dead->Proc().Wait(std::chrono::seconds(15)), 0);
  const auto failed = RecordsOf(LogRecords(dead->Proc().Stderr()), "Request failed");
  ASSERT_EQ(failed.size(), 1u) << dead->Proc().Stderr();
  EXPECT_EQ(failed[0].at("level").as_string(), "error");
  EXPECT_EQ(failed[0].at("route").as_string(), "PUT /quiz/putImages");
  EXPECT_EQ(failed[0].at("quiz").as_string(), std::to_string(quizId_));
  EXPECT_EQ(failed[0].at("error").as_string(), texts[0] + "; " + texts[1]);
  EXPECT_TRUE(failed[0].contains("stacktrace"));
}

// The quiz store answers, but fails the lookup (here: no quiz table on its search path,
// as with a database being migrated): the client is told to come back, not that its quiz
// does not exist, and the log says why, as a warning.
TEST_F(ServiceTest, ImagesStoreFailingAnswers503WithRetryAfter) {
  ServiceOptions o = Options(s3_);
  o.postgresUrl = pg_ + " options='-c search_path=no_such_schema'";
  o.extraEnv["IS_PROD_LOG"] = "true";
  Service failing(o);
  ASSERT_TRUE(failing.WaitReady()) << failing.Proc().Stderr();
  const Response r = PutForm(failing.Port(), kImages, token_, {Quiz(), {"image", "a.png", "A"}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Header("retry-after"), "1");
  EXPECT_TRUE(r.body.starts_with("not exists quiz id provided ")) << r.body;
  EXPECT_NE(r.body.find("(SQLSTATE 42P01)"), std::string::npos) << r.body;
  EXPECT_TRUE(ListKeys(s3_, "tolvaimages/" + qid_ + "/").empty());

  // A quiz of another account is still "no such quiz", through the working store.
  const Response missing = PutForm(service_->Port(), kImages, signer_.Token(NewAccountId()),
                                   {Quiz(), {"image", "a.png", "A"}});
  EXPECT_EQ(missing.status, 406) << missing.body;
  EXPECT_FALSE(missing.Has("retry-after"));

  failing.Proc().Signal(SIGTERM);
  ASSERT_EQ(failing.Proc().Wait(std::chrono::seconds(15)), 0);
  for (const auto& rec : LogRecords(failing.Proc().Stderr())) {
    const bool warned = rec.at("msg").as_string() == "Quiz lookup unavailable";
    EXPECT_EQ(rec.at("level").as_string(), warned ? "warn" : "info")
        << boost::json::serialize(rec);
  }
}

TEST_F(ServiceTest, ImagesStoreStoppedMidRequestAnswersTheWritersTextsAndServesOn) {
  PrivateStore store;
  ASSERT_TRUE(store.Ok()) << store.Why();
  auto service = StartService(store.Endpoint());
  ASSERT_TRUE(service->WaitReady()) << service->Proc().Stderr();

  constexpr int kImagesSent = 40;
  std::vector<Part> parts = {Quiz()};
  for (int i = 0; i < kImagesSent; ++i)
    parts.push_back({"image", "i" + std::to_string(i) + ".png", Binary(1u << 20, i)});
  Response answer;
  std::thread client([&] { answer = PutForm(service->Port(), kImages, token_, parts); });

  // The store dies once the first object of the request starts to reach it; the others
  // are then still on their way.
  const std::string objects = store.BucketDir() + "/tolvaimages";
  EXPECT_TRUE(testlib::WaitFor([&] { return FilesUnder(objects) > 0; }, std::chrono::seconds(60)));
  store.Proc().Signal(SIGKILL);
  client.join();

  ASSERT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.Header("content-type"), "application/json");
  const auto texts = AsArray(answer.body);
  EXPECT_GE(texts.size(), 1u);
  EXPECT_LE(texts.size(), static_cast<std::size_t>(kImagesSent));
  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty());
    EXPECT_FALSE(t.ends_with(" => imgs read")) << t;
  }
  EXPECT_EQ(answer.body.find(".png"), std::string::npos) << "stored names are not returned";

  // The service lives on and answers what needs no store.
  const Response checks = PutForm(service->Port(), kImages, token_, {{"image", "a.png", "A"}});
  EXPECT_EQ(checks.status, 424);
  const Response none = PutForm(service->Port(), kImages, token_, {Quiz()});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{}");
}

}  // namespace
}  // namespace e2e
