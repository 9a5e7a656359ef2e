// The process-wide budget for form memory, over real sockets: uploads past it go to
// temporary files and arrive intact, whatever their framing, and a request holds memory
// only for bytes that actually came.

#include "form/form_memory.hpp"
#include "test_server.hpp"
#include "testlib/gzip.hpp"
#include "testlib/http_client.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <unistd.h>

namespace {

using http_test::TestServer;
using testlib::HttpClient;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// Bytes that differ per seed and position, so a misplaced or lost piece shows.
std::string Content(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string ImageForm(const std::vector<std::string>& files) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i)
    out += "--B0und\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
           std::to_string(i) + ".png\"\r\nContent-Type: image/png\r\n\r\n" + files[i] + "\r\n";
  return out + "--B0und--\r\n";
}

std::string Expected(const std::vector<std::string>& files) {
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i)
    out += std::to_string(i) + ".png " + std::to_string(files[i].size()) + " " +
           std::to_string(http_test::ContentDigest(files[i])) + "\n";
  return out;
}

std::string Chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const auto part = body.substr(i, piece);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string Head(std::string_view framing) {
  return "PUT /t/digest HTTP/1.1\r\nHost: x\r\n"
         "Content-Type: multipart/form-data; boundary=B0und\r\n" +
         std::string(framing) + "\r\n";
}

// Waits (within a generous deadline) until the memory in use drops to `bytes`: blocks are
// given back when the request is destroyed, just after its answer went out.
bool InUseFallsTo(std::size_t bytes) {
  return testlib::WaitFor([bytes] { return form::FormMemoryUse().inUse <= bytes; });
}

// Each case measures from a quiet start: nothing left in use by the one before.
void SetBudget(std::size_t bytes) {
  ASSERT_TRUE(InUseFallsTo(0));
  form::SetFormMemoryBudget(bytes);
  form::ResetFormMemoryPeak();
}

TEST(FormMemory, UploadsPastTheBudgetGoToFilesAndArriveIntact) {
  TestServer server;
  constexpr std::size_t kBudget = 8 * kMiB;
  SetBudget(kBudget);
  const auto spilledBefore = form::FormMemoryUse().spilled;

  // Eight at once, each with more file content than the whole budget, in the three
  // framings: declared length, chunked, and gzip (whose decoded form is what counts).
  constexpr int kUploads = 8;
  std::vector<std::string> requests(kUploads);
  std::vector<std::string> expected(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    std::vector<std::string> files = {Content(20 * kMiB - 1000 * i, i), Content(1000, 100 + i)};
    const std::string body = ImageForm(files);
    expected[i] = Expected(files);
    switch (i % 3) {
      case 0:
        requests[i] = Head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
        break;
      case 1:
        requests[i] = Head("Transfer-Encoding: chunked\r\n") + Chunked(body, 300000);
        break;
      default: {
        const std::string gz = testlib::Gzip(body);
        requests[i] =
            Head("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
                 "\r\n") +
            gz;
      }
    }
  }
  std::vector<std::optional<testlib::HttpResponse>> answers(kUploads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i)
    clients.emplace_back([&, i] {
      HttpClient client(server.Port(), 60s);
      if (client.Send(requests[i])) answers[i] = client.ReadResponse();
    });
  for (auto& t : clients) t.join();

  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(answers[i]->status, 200) << answers[i]->body;
    EXPECT_EQ(answers[i]->body, expected[i]);
  }
  const auto use = form::FormMemoryUse();
  EXPECT_LE(use.peak, kBudget);
  EXPECT_GT(use.spilled - spilledBefore, 8 * 12 * kMiB);
  EXPECT_TRUE(InUseFallsTo(0)) << form::FormMemoryUse().inUse;
}

TEST(FormMemory, NoBudgetKeepsNoFileContentInMemory) {
  TestServer server;
  SetBudget(0);
  const std::vector<std::string> files = {"hello", Content(300000, 7)};
  const std::string body = ImageForm(files);
  for (const std::string& framing : {"Content-Length: " + std::to_string(body.size()) + "\r\n",
                                     std::string("Transfer-Encoding: chunked\r\n")}) {
    SCOPED_TRACE(framing);
    HttpClient client(server.Port());
    const bool chunked = framing.find("chunked") != std::string::npos;
    ASSERT_TRUE(client.Send(Head(framing) + (chunked ? Chunked(body, 1000) : body)));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, Expected(files));
  }
  EXPECT_EQ(form::FormMemoryUse().peak, 0u);
  EXPECT_GE(form::FormMemoryUse().spilled, 2 * (300000u + 5u));
}

// Clients that declare a large form and send (almost) nothing hold (almost) nothing.
TEST(FormMemory, FollowsTheBytesThatArrive) {
  TestServer server;
  SetBudget(form::kDefaultFormMemory);
  constexpr int kClients = 64;
  const std::string head = Head("Expect: 100-continue\r\nContent-Length: 73400320\r\n");
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Send(head));
  }
  // The interim answer is written once the head is read and the body is about to be.
  for (auto& c : clients) {
    auto interim = c->ReadResponse();
    ASSERT_TRUE(interim);
    ASSERT_EQ(interim->status, 100);
  }
  EXPECT_EQ(form::FormMemoryUse().inUse, 0u);

  const std::string start =
      "--B0und\r\nContent-Disposition: form-data; name=\"image\"; "
      "filename=\"a.png\"\r\n\r\n" +
      std::string(1000, 'x');
  for (auto& c : clients) ASSERT_TRUE(c->Send(start));
  EXPECT_TRUE(testlib::WaitFor([] { return form::FormMemoryUse().inUse > 0; }));
  clients.clear();
  EXPECT_TRUE(InUseFallsTo(0)) << form::FormMemoryUse().inUse;
  // 16 MiB each before; now one first step each at most.
  EXPECT_LE(form::FormMemoryUse().peak, kClients * kMiB);
}

// The body of a request whose head the middleware refuses is read and parsed but none of
// it is kept: no form memory, nothing written to a temporary file. Its answer is the
// middleware's, or the parser's 400 first for a form that cannot be parsed.
TEST(FormMemory, RefusedHeadKeepsNothingOfItsBody) {
  TestServer server;
  SetBudget(form::kDefaultFormMemory);
  const auto spilledBefore = form::FormMemoryUse().spilled;
  const std::string big = ImageForm({Content(60 * kMiB, 1), Content(1000, 2)});
  const std::string values = "--B0und\r\nContent-Disposition: form-data; name=\"quiz\"\r\n\r\n" +
                             std::string(16 * kMiB + 1, 'v') + "\r\n--B0und--\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string deny = "X-Deny: 1\r\n";
  const std::string length = "Content-Length: " + std::to_string(big.size()) + "\r\n";
  const Case cases[] = {
      {"declared length", Head(deny + length) + big, 401, "denied"},
      {"chunked", Head(deny + "Transfer-Encoding: chunked\r\n") + Chunked(big, 1 << 20), 401,
       "denied"},
      {"malformed", Head(deny + length) + big.substr(0, big.size() - 4) + "xx\r\n", 400,
       "multipart: unexpected end of body"},
      {"values past their limit",
       Head(deny + "Content-Length: " + std::to_string(values.size()) + "\r\n") + values, 400,
       "multipart: form values too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server.Port(), 60s);
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_EQ(form::FormMemoryUse().peak, 0u);
  EXPECT_EQ(form::FormMemoryUse().spilled, spilledBefore);
}

std::size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Value parts count against the budget as file content does: sixteen requests each
// holding 15 MiB of a value part stay within an 8 MiB budget, the rest going to their
// temporary files, and every value arrives whole.
TEST(FormMemory, ValuePartsHeldCountAgainstTheBudget) {
  TestServer server;
  constexpr std::size_t kBudget = 8 * kMiB;
  SetBudget(kBudget);
  const auto spilledBefore = form::FormMemoryUse().spilled;
  constexpr int kClients = 16;
  constexpr std::size_t kValue = 15 * kMiB;
  const std::string start = "--B0und\r\nContent-Disposition: form-data; name=\"quiz\"\r\n\r\n";
  const std::string end = "\r\n--B0und--\r\n";
  // One piece sent again and again, so that the clients' side holds little itself.
  const std::string piece = Content(kMiB, 3);
  const std::size_t before = ResidentBytes();
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.Port(), 60s));
    const std::size_t length = start.size() + kValue + end.size();
    ASSERT_TRUE(
        clients.back()->Send("PUT /t/form HTTP/1.1\r\nHost: x\r\n"
                             "Content-Type: multipart/form-data; boundary=B0und\r\n"
                             "Content-Length: " +
                             std::to_string(length) + "\r\n\r\n" + start));
    for (std::size_t sent = 0; sent < kValue; sent += piece.size())
      ASSERT_TRUE(clients.back()->Send(piece));
  }
  // Whatever memory could not hold went to the files.
  ASSERT_TRUE(testlib::WaitFor(
      [&] { return form::FormMemoryUse().spilled - spilledBefore >= kClients * kValue - kBudget; },
      60s))
      << form::FormMemoryUse().spilled - spilledBefore;
  const auto held = form::FormMemoryUse();
  EXPECT_GT(held.inUse, 0u);
  EXPECT_LE(held.peak, kBudget);
  // Generous: the budget, the scratch buffers and what the test itself allocates, against
  // the 240 MiB of values sent.
  EXPECT_LT(ResidentBytes() - std::min(before, ResidentBytes()), kBudget + 48 * kMiB);

  std::string expected = "value quiz ";
  for (std::size_t sent = 0; sent < kValue; sent += piece.size()) expected += piece;
  expected += "\n";
  for (auto& c : clients) {
    ASSERT_TRUE(c->Send(end));
    auto res = c->ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == expected) << res->body.size() << " bytes";
    c.reset();
  }
  EXPECT_TRUE(InUseFallsTo(0)) << form::FormMemoryUse().inUse;
}

}  // namespace
