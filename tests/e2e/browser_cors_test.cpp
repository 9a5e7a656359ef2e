// A real browser on another origin: the system's Chromium, driven headless by
// tests/browser/cors_upload.js, loads a page from a second loopback origin that uploads
// images and then a script, a style and a font to the running binary with fetch,
// FormData and the bearer token. From the allowed origin every answer reaches the page
// and the store holds the exact bytes; from another origin the browser fails the fetch.

#include "e2e_fixture.hpp"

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
      WriteFile(work_ / "job.json", json::serialize(job));

      testlib::ProcessOptions p;
      p.binary = node_;
      p.args = {(kDriverDir / "cors_upload.js").string(), (work_ / "job.json").string()};
      p.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", work_.string()}};
      testlib::Process driver(p);
      const auto status = driver.Wait(180s);
      if (status == kDriverPortTaken) continue;
      if (status != 0) {
        ADD_FAILURE() << "driver ended with " << (status ? std::to_string(*status) : "no status")
                      << ":\n"
                      << driver.Stderr();
        return {};
      }
      for (const auto& line : testlib::SplitLines(driver.Stdout()))
        if (line.rfind("result ", 0) == 0) return json::parse(line.substr(7));
      ADD_FAILURE() << "no result line:\n" << driver.Stdout() << driver.Stderr();
      return {};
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

}  // namespace
}  // namespace e2e
