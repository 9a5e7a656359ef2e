// The time limits on a connection: its request head, the pauses in a body, a kept-alive
// connection without a request and a client that stops taking an answer.

#include "test_server.hpp"
#include "testlib/descriptors.hpp"
#include "testlib/http_client.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace {

using http_test::TestServer;
using testlib::BuildRequest;
using testlib::HttpClient;
using namespace std::chrono_literals;

http::TimeLimits AllOf(std::chrono::milliseconds limit) {
  return http::TimeLimits{limit, limit, limit, limit};
}

class TimeLimits : public http_test::OnLoopsWithTempDir {};

TEST_P(TimeLimits, SlowHeadIsClosedWhileOthersAreServed) {
  TestServer server(TestServer::DefaultOptions(), {}, {}, AllOf(1s));
  HttpClient slow(server.Port(), 5s);
  const std::string head = BuildRequest("GET", "/t/hello");
  // A byte every 300 ms: no pause reaches the limit, their sum does, as the head's limit
  // counts from the acceptance, not from each byte.
  int answered = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!slow.Send(head.substr(i, 1))) break;
    auto other = testlib::Exchange(server.Port(), BuildRequest("GET", "/t/hello"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    ++answered;
    std::this_thread::sleep_for(300ms);  // the client's pace, not a wait for the server
  }
  // Closed at about 1 s, while bytes were still coming: later sends failed.
  EXPECT_LT(answered, 8) << "the head's limit restarted with each byte";
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_EQ(server.HandlersStarted(), answered);  // the others' requests only
}

TEST_P(TimeLimits, StalledBodyEndsTheRequestAndLeavesNothing) {
  struct Case {
    const char* name;
    std::string request;  // all that is ever sent
  };
  const std::string file(20 << 20, 'f');  // beyond the form memory: spilled to a file
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; "
      "filename=\"a.bin\"\r\n\r\n" +
      file + "\r\n--XyZ--\r\n";
  const Case cases[] = {
      {"form",
       "PUT /t/form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
       "Content-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form.substr(0, form.size() - 100)},
      {"raw body",
       "PUT /t/form HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
       "Content-Length: 100\r\n\r\nonly ten b"},
      {"chunked body",
       "PUT /t/form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\nonly ten b\r\n"},
  };
  TestServer server(TestServer::DefaultOptions(), {}, {}, AllOf(1s));
  const int baseline = testlib::OpenDescriptorCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      HttpClient client(server.Port(), 10s);
      ASSERT_TRUE(client.Send(c.request));
      EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_EQ(server.HandlersStarted(), 0);
    EXPECT_TRUE(testlib::WaitFor([&] { return testlib::OpenDescriptorCount() == baseline; }))
        << testlib::OpenDescriptorCount() << " descriptors, expected " << baseline;
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir_));
  }
}

// The limits are the client's: a handler that takes longer than them after the body's last
// byte (an upload to a slow store) still answers. The body goes out after the interim
// answer, so that its last bytes take a read of their own.
TEST_P(TimeLimits, AHandlerRunningPastTheLimitsStillAnswers) {
  struct Case {
    const char* name;
    std::string head;
    std::string body;
  };
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.bin\"\r\n\r\n"
      "abc\r\n--XyZ--\r\n";
  const Case cases[] = {
      {"no body", "PUT /t/slow HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"raw body",
       "PUT /t/slow HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\n"
       "Content-Length: 10\r\n\r\n",
       "only ten b"},
      {"chunked body",
       "PUT /t/slow HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "a\r\nonly ten b\r\n0\r\n\r\n"},
      {"form",
       "PUT /t/slow HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n",
       form},
  };
  TestServer server(TestServer::DefaultOptions(), {}, {}, AllOf(1s));  // /t/slow takes 1.5 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server.Port(), 10s);
    ASSERT_TRUE(client.Send(c.head));
    if (!c.body.empty()) {
      auto interim = client.ReadResponse();
      ASSERT_TRUE(interim);
      ASSERT_EQ(interim->status, 100);
      ASSERT_TRUE(client.Send(c.body));
    }
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << "closed while the handler ran";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "slept");
  }
}

TEST_P(TimeLimits, IdleKeptAliveConnectionIsClosed) {
  TestServer server(TestServer::DefaultOptions(), {}, {}, http::TimeLimits{10s, 10s, 1s, 10s});
  HttpClient client(server.Port(), 5s);
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/t/hello")));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_P(TimeLimits, ClientThatTakesNothingOfAnAnswerIsClosed) {
  TestServer server(TestServer::DefaultOptions(), {}, {}, http::TimeLimits{10s, 10s, 10s, 1s});
  const int baseline = testlib::OpenDescriptorCount();
  HttpClient client(server.Port(), 5s);
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/t/big")));
  ASSERT_TRUE(testlib::WaitFor([&] { return server.HandlersStarted() == 1; }));
  // The server's end goes; the client's, which never reads, stays open.
  EXPECT_TRUE(testlib::WaitFor([&] { return testlib::OpenDescriptorCount() == baseline + 1; }))
      << testlib::OpenDescriptorCount() << " descriptors, expected " << baseline + 1;
}

// The write limit is on the client's progress: the kernel wakes a waiting write only once
// a good part of its send buffer is free, so a client that takes an answer steadily but
// slowly may leave one write pending for much longer than the limit. Once it stops taking
// bytes, the limit runs.
TEST_P(TimeLimits, ClientTakingAnAnswerSlowlyIsCutOnlyWhenItStops) {
  constexpr auto kLimit = 1s;
  TestServer server(TestServer::DefaultOptions(), {}, {}, http::TimeLimits{10s, 10s, 10s, kLimit});
  const int baseline = testlib::OpenDescriptorCount();
  struct Case {
    const char* name;
    std::size_t slowly;  // taken at the slow pace
    bool stops;          // then stops reading, else takes the rest at full speed
  };
  // 5 MiB is past what the kernel's buffers hold: a write waits through several pauses.
  for (const auto& c : {Case{"reads on", 5 << 20, false}, Case{"stops", 1 << 20, true}}) {
    SCOPED_TRACE(c.name);
    HttpClient client(server.Port(), 5s);
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/t/big")));
    constexpr std::size_t kAnswer = 64 << 20;  // the body alone; the head comes on top
    std::size_t taken = 0;
    while (taken < c.slowly) {
      const auto n = client.Take(64 << 10);
      ASSERT_GT(n, 0u) << "cut after " << taken << " bytes";
      taken += n;
      std::this_thread::sleep_for(80ms);  // the client's pace, not a wait for the server
    }
    if (c.stops) {
      // The server's end goes (the client's, which no longer reads, stays), at about the
      // limit once the buffers are full: well before the wait's own deadline.
      EXPECT_TRUE(testlib::WaitFor([&] { return testlib::OpenDescriptorCount() == baseline + 1; },
                                   4 * kLimit))
          << testlib::OpenDescriptorCount() << " descriptors, expected " << baseline + 1;
      continue;
    }
    while (taken < kAnswer) {
      const auto n = client.Take(kAnswer);
      ASSERT_GT(n, 0u) << "cut after " << taken << " bytes";
      taken += n;
    }
  }
}

TEST_P(TimeLimits, ZeroTurnsALimitOff) {
  TestServer server(TestServer::DefaultOptions(), {}, {}, http::TimeLimits{0s, 0s, 0s, 0s});
  HttpClient client(server.Port(), 1500ms);
  ASSERT_TRUE(client.Send("GET /t/hel"));
  // Still open past what any limit of the other tests allows.
  EXPECT_FALSE(client.WaitClosed());
  ASSERT_TRUE(client.Send("lo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_P(TimeLimits, ShutdownClosesSilentAndHalfHeadConnectionsInItsGrace) {
  TestServer server(TestServer::DefaultOptions(), {}, {}, http::TimeLimits{});
  const int baseline = testlib::OpenDescriptorCount();
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.Port(), 10s));
    ASSERT_TRUE(clients.back()->Connected());
    if (i % 2 == 1) ASSERT_TRUE(clients.back()->Send("G"));
  }
  ASSERT_TRUE(testlib::WaitFor([&] { return testlib::OpenDescriptorCount() >= baseline + 400; }));
  EXPECT_TRUE(server.Shutdown(10s));
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
}

INSTANTIATE_TEST_SUITE_P(Loops, TimeLimits, http_test::kLoopCounts);

}  // namespace
