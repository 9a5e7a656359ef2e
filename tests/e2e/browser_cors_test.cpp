// A real browser on another origin: the system's Chromium, driven headless by
// tests/browser/cors_upload.js, loads a page from a second loopback origin that uploads
// images and then a script, a style and a font to the running binary with fetch,
// FormData and the bearer token. From the allowed origin every answer reaches the page
// and the store holds the exact bytes; from another origin the browser fails the fetch.

#include "e2e_fixture.hpp"
#include "storage/asset_writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The page servers' port was taken between choosing it and binding it.
constexpr int kDriverPortTaken = 3;

// CHROMIUM when set, else chromium on PATH; empty when there is none.
std::string FindChromium() {
  if (const char* set = std::getenv("CHROMIUM"); set && *set) return set;
  for (const char* name : {"chromium", "chromium-browser"})
    if (auto found = testlib::FindOnPath(name); !found.empty()) return found;
  return {};
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string Text(const json::value& v, const char* key) {
  const auto* found = v.as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string().c_str()) : std::string();
}

int Status(const json::value& v) {
  const auto* found = v.as_object().if_contains("status");
  return found ? static_cast<int>(found->to_number<double>()) : 0;
}

// A port that was free a moment ago. The page's origin must be known before the service
// starts, so it cannot be learnt afterwards; the driver reports a port taken meanwhile
// and Drive tries again with new ones.
int CandidatePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

class BrowserUpload : public ServiceTest {
 protected:
  void SetUp() override {
    chromium_ = FindChromium();
    if (chromium_.empty())
      GTEST_SKIP() << "chromium not found on PATH (scripts/deps installs Debian's chromium)";
    node_ = testlib::FindOnPath("node");
    if (node_.empty() || !fs::exists(kDriverDir / "node_modules" / "playwright-core"))
      GTEST_SKIP() << "node or tests/browser/node_modules missing (scripts/deps runs npm ci)";
    ServiceTest::SetUp();
    char tmpl[] = "/tmp/quiz-browser.XXXXXX";
    work_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Runs `script` with `job`; the driver's result, or nothing when a page port was taken
  // (the caller tries again with others). A failure is the test's.
  std::optional<json::value> RunDriver(const char* script, const json::object& job) {
    WriteFile(work_ / "job.json", json::serialize(job));
    testlib::ProcessOptions p;
    p.binary = node_;
    p.args = {(kDriverDir / script).string(), (work_ / "job.json").string()};
    p.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", work_.string()}};
    testlib::Process driver(p);
    const auto status = driver.Wait(180s);
    if (status == kDriverPortTaken) return std::nullopt;
    if (status != 0) {
      ADD_FAILURE() << script << " ended with " << (status ? std::to_string(*status) : "no status")
                    << ":\n"
                    << driver.Stderr();
      return json::value();
    }
    for (const auto& line : testlib::SplitLines(driver.Stdout()))
      if (line.rfind("result ", 0) == 0) return json::parse(line.substr(7));
    ADD_FAILURE() << "no result line:\n" << driver.Stdout() << driver.Stderr();
    return json::value();
  }

  // Runs the driver with the service allowing one page origin; the driver's result.
  json::value Drive(std::int64_t otherQuiz) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int allowed = CandidatePort();
      int other = CandidatePort();
      while (other == allowed) other = CandidatePort();
      ServiceOptions o = Options(s3_);
      o.extraEnv["CORS_ALLOWED_ORIGINS"] = "http://127.0.0.1:" + std::to_string(allowed);
      service_ = std::make_unique<Service>(o);
      if (!service_->WaitReady()) {
        ADD_FAILURE() << service_->Proc().Stderr();
        return {};
      }
      json::object job;
      job["chromium"] = chromium_;
      job["service"] = "http://127.0.0.1:" + std::to_string(service_->Port());
      job["token"] = token_;
      // As text: quiz ids go past the integers a JavaScript number holds exactly.
      job["quiz"] = std::to_string(quizId_);
      job["otherQuiz"] = std::to_string(otherQuiz);
      job["filesDir"] = (work_ / "files").string();
      job["allowedPort"] = allowed;
      job["otherPort"] = other;
      if (auto result = RunDriver("cors_upload.js", job)) return *result;
    }
    ADD_FAILURE() << "the page ports were taken three times";
    return {};
  }

  inline static const fs::path kDriverDir = fs::path(QUIZ_ASSETS_SOURCE_DIR) / "tests/browser";
  std::string chromium_, node_;
  fs::path work_;
};

TEST_F(BrowserUpload, PageOnAnAllowedOriginUploadsAndAnotherOriginIsRefused) {
  const auto [otherQuiz, otherQid] = rows_->Insert(account_);
  const std::map<std::string, std::string> files = {
      {"one.png", ReadFile(fs::path(QUIZ_ASSETS_SOURCE_DIR) / "demo/demo.png")},
      {"two.png", "\x89PNG\r\n\x1a\n" + Binary(70000, 3)},
      {"app.js", "window.quiz = { ready: true };\n"},
      {"app.css", "body { color: #123456; }\n"},
      {"a.woff2", Binary(5000, 11)},
  };
  fs::create_directories(work_ / "files");
  for (const auto& [name, bytes] : files) WriteFile(work_ / "files" / name, bytes);

  const json::value result = Drive(otherQuiz);
  ASSERT_TRUE(result.is_object());
  const auto& allowed = result.at("allowed");

  const auto& images = allowed.at("images");
  ASSERT_EQ(Status(images), 200) << json::serialize(images);
  const auto names = AsObject(Text(images, "body"));
  ASSERT_EQ(names.size(), 2u) << Text(images, "body");
  for (const char* name : {"one.png", "two.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(names.count(name));
    const auto stored = GetObject(s3_, "tolvaimages/" + qid_ + "/" + names.at(name));
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == files.at(name)) << "stored bytes differ";
  }

  const auto& custom = allowed.at("customization");
  EXPECT_EQ(Status(custom), 200) << json::serialize(custom);
  EXPECT_EQ(Text(custom, "body"), "OK");
  EXPECT_EQ(GetObject(s3_, "tolvascript/" + qid_ + ".js").body, files.at("app.js"));
  EXPECT_EQ(GetObject(s3_, "tolvastyle/" + qid_ + ".css").body, files.at("app.css"));
  EXPECT_TRUE(GetObject(s3_, "tolvafonts/" + qid_ + "/a.woff2").body == files.at("a.woff2"));

  // A refusal reaches the page too: the browser only shows it when it carries the origin.
  const auto& refused = allowed.at("badToken");
  EXPECT_EQ(Status(refused), 401) << json::serialize(refused);

  // From the other origin the preflight is refused: fetch fails, the PUT is never sent.
  const auto& other = result.at("other");
  EXPECT_EQ(Text(other, "error"), "TypeError") << json::serialize(other);
  EXPECT_TRUE(ListKeys(s3_, "tolvaimages/" + otherQid + "/").empty());
}

// A quiz player's page on a third origin (neither the service's nor the store's) that
// links one quiz's style sheet, script, font and image straight from the store, whose
// bucket allows that origin (tests/s3store/server.js).
class BrowserLinks : public BrowserUpload {
 protected:
  inline static const fs::path kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  static constexpr const char* kImageCache = "public, max-age=31536000, immutable";
  static constexpr const char* kCustomCache = "no-cache";

  // Uploads the quiz's assets through a service started with `env`, then opens the
  // player's page; the driver's result.
  json::value Play(const std::map<std::string, std::string>& env) {
    ServiceOptions o = Options(s3_);
    for (const auto& [k, v] : env) o.extraEnv[k] = v;
    service_ = std::make_unique<Service>(o);
    if (!service_->WaitReady()) {
      ADD_FAILURE() << service_->Proc().Stderr();
      return {};
    }
    const std::string png = ReadFile(fs::path(QUIZ_ASSETS_SOURCE_DIR) / "demo/demo.png");
    const auto images = Put("/quiz/putImages", {Quiz(), Part{"image", "demo.png", png}});
    if (images.status != 200) {
      ADD_FAILURE() << images.status << " " << images.body;
      return {};
    }
    const auto custom = Put("/quiz/customization",
                            {Quiz(), Part{"script", "app.js", "window.quizScriptRan = true;\n"},
                             Part{"style", "app.css", "#styled { color: #123456; }\n"},
                             Part{"fonts", "QuizFont.ttf", ReadFile(kFont)}});
    if (custom.status != 200) {
      ADD_FAILURE() << custom.status << " " << custom.body;
      return {};
    }
    const std::string store = "http://" + s3_ + "/" + std::string(storage::kBucket) + "/";
    json::object job;
    job["chromium"] = chromium_;
    job["style"] = store + "tolvastyle/" + qid_ + ".css";
    job["script"] = store + "tolvascript/" + qid_ + ".js";
    job["font"] = store + "tolvafonts/" + qid_ + "/QuizFont.ttf";
    job["image"] = store + "tolvaimages/" + qid_ + "/" + AsObject(images.body).at("demo.png");
    for (int attempt = 0; attempt < 3; ++attempt) {
      job["port"] = CandidatePort();
      if (auto result = RunDriver("linked_assets.js", job)) return *result;
    }
    ADD_FAILURE() << "the page port was taken three times";
    return {};
  }

  static bool Flag(const json::value& v, const char* key) {
    const auto* found = v.as_object().if_contains(key);
    return found && found->is_bool() && found->as_bool();
  }
};

// With detected types the style applies, the script runs, the font loads and the image
// decodes, each served with its type and its Cache-Control.
TEST_F(BrowserLinks, DetectedTypesLetThePlayersPageUseEveryAsset) {
  if (!fs::exists(kFont)) GTEST_SKIP() << kFont << " missing (scripts/deps installs it)";
  const json::value result = Play({{"S3_CONTENT_TYPES", "detect"},
                                   {"S3_IMAGE_CACHE_CONTROL", kImageCache},
                                   {"S3_CUSTOMIZATION_CACHE_CONTROL", kCustomCache}});
  ASSERT_TRUE(result.is_object());
  const std::string seen = json::serialize(result);
  EXPECT_TRUE(Flag(result, "styleApplied")) << seen;
  EXPECT_TRUE(Flag(result, "scriptRan")) << seen;
  EXPECT_EQ(Text(result, "fontStatus"), "loaded") << seen;
  EXPECT_TRUE(Flag(result, "imageDecoded")) << seen;
  const auto& served = result.at("served");
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"style", {"text/css; charset=utf-8", kCustomCache}},
      {"script", {"text/javascript; charset=utf-8", kCustomCache}},
      {"font", {"font/ttf", kCustomCache}},
      {"image", {"image/png", kImageCache}},
  };
  for (const auto& [name, typeAndCache] : want) {
    SCOPED_TRACE(name);
    const auto& one = served.at(name);
    EXPECT_EQ(Status(one), 200) << seen;
    EXPECT_EQ(Text(one, "type"), typeAndCache.first);
    EXPECT_EQ(Text(one, "cache"), typeAndCache.second);
  }
}

// With the default type, application/octet-stream, the browser refuses the style sheet
// that the same page applies with detected types: the page stays unstyled.
TEST_F(BrowserLinks, TheDefaultTypeHasTheStyleSheetRefused) {
  if (!fs::exists(kFont)) GTEST_SKIP() << kFont << " missing (scripts/deps installs it)";
  const json::value result = Play({});
  ASSERT_TRUE(result.is_object());
  const std::string seen = json::serialize(result);
  EXPECT_FALSE(Flag(result, "styleApplied")) << seen;
  // The sheet was there for the browser to take: it was its type that was refused.
  EXPECT_EQ(Status(result.at("served").at("style")), 200) << seen;
  EXPECT_EQ(Text(result.at("served").at("style"), "type"), "application/octet-stream") << seen;
  EXPECT_EQ(Text(result.at("served").at("style"), "cache"), "") << seen;
}

}  // namespace
}  // namespace e2e
