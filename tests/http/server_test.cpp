// The server over real loopback sockets: dispatch answers, the answers given while
// reading, keep-alive, 100-continue, the form read while the body arrives, shutdown.

#include "auth/jwt_auth.hpp"
#include "metrics/registry.hpp"
#include "support/logger.hpp"
#include "test_server.hpp"
#include "testlib/descriptors.hpp"
#include "testlib/gzip.hpp"
#include "testlib/http_client.hpp"
#include "testlib/process.hpp"
#include "testlib/wait.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

using http_test::TestServer;

// These fixtures add nothing of their own; they sort the tests into suites by subject. Each test
// runs once for every value in kLoopCounts, and a test that builds its own core::EventLoops passes
// GetParam() to it.
class ServerDispatch : public http_test::OnLoops {};
class ServerLifecycle : public http_test::OnLoops {};
class ServerReading : public http_test::OnLoops {};
using testlib::BuildRequest;
using testlib::Exchange;
using testlib::HttpClient;
using namespace std::chrono_literals;

// 70 times 1048576 bytes. A body of exactly this size is read; one byte more is answered 413. Some
// requests and answers below spell the number out, so they must change along with it.
constexpr std::uint64_t kBodyLimit = 73400320;

// Builds a multipart body: a boundary line before each part, a line end after it, and the closing
// line with two more dashes. With no parts only the closing line is left. The result always ends
// in "--\r\n", which the broken form in the temporary file test relies on when it cuts four
// characters.
std::string Form(std::string_view boundary, const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "--" + std::string(boundary) + "\r\n" + p + "\r\n";
  out += "--" + std::string(boundary) + "--\r\n";
  return out;
}

// One file part, its header ended by the blank line that the form syntax needs. The names are
// inserted unescaped, so a quote in one would end the parameter early.
std::string FilePart(std::string_view name, std::string_view filename, std::string_view content) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: image/png\r\n\r\n" + std::string(content);
}

std::string ValuePart(std::string_view name, std::string_view value) {
  return "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value);
}

// A chunk size line's number.
std::string Hex(std::uint64_t n) {
  // Writes hexadecimal without a 0x prefix, as chunk sizes are written: 73400321 gives 4600001. A
  // 64-bit value needs at most 16 digits and the terminator, so 32 bytes suffice.
  char out[32];
  std::snprintf(out, sizeof out, "%llx", static_cast<unsigned long long>(n));
  return out;
}

// The boundary has to equal the one passed to Form, or the body would not parse.
std::vector<std::pair<std::string, std::string>> FormType() {
  return {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
}

TEST_P(ServerDispatch, AnswersByTable) {
  TestServer server;
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string contentType;
  };
  // The rows also fix the order of the checks. An unknown method is answered 400 even with X-Deny,
  // so the method is judged before the middleware; a path without a route is answered 401 with
  // X-Deny, so the middleware runs before the 404. Case, trailing slashes and the query do not
  // affect routing, while %68 is not decoded to h. The 404 text repeats the path as sent,
  // HTML-escaped and without its query.
  const std::vector<Case> cases = {
      {BuildRequest("GET", "/t/hello"), 200, "{\"hello\":1}", "application/json"},
      {BuildRequest("GET", "/T/HELLO//?x=1"), 200, "{\"hello\":1}", "application/json"},
      {BuildRequest("GET", "/t/%68ello"), 404, "Cannot GET /t/%68ello",
       "text/plain; charset=utf-8"},
      {BuildRequest("PUT", "/t/hello"), 405, "Method Not Allowed", "text/plain; charset=utf-8"},
      {BuildRequest("PUT", "/t/none"), 404, "Cannot PUT /t/none", "text/plain; charset=utf-8"},
      {BuildRequest("GET", "/a<b>&'\"?q=<x>"), 404, "Cannot GET /a&lt;b&gt;&amp;&#39;&#34;",
       "text/plain; charset=utf-8"},
      {BuildRequest("put", "/t/form"), 400, "Invalid http method", "text/plain; charset=utf-8"},
      {BuildRequest("FOO", "/t/hello", {{"X-Deny", "1"}}), 400, "Invalid http method",
       "text/plain; charset=utf-8"},
      {BuildRequest("GET", "/t/hello", {{"X-Deny", "1"}}), 401, "denied",
       "text/plain; charset=utf-8"},
      {BuildRequest("GET", "/t/none", {{"X-Deny", "1"}}), 401, "denied",
       "text/plain; charset=utf-8"},
      {BuildRequest("GET", "/t/status/teapot"), 418, "short and stout",
       "text/plain; charset=utf-8"},
      {BuildRequest("GET", "/t/fail"), 500, "it broke <here>", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto res = Exchange(server.Port(), c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->Header("Content-Type").value_or(""), c.contentType);
    EXPECT_FALSE(res->Header("Server"));
  }
}

TEST_P(ServerDispatch, MethodNotAllowedNamesTheMethodsOfThePath) {
  TestServer server;
  // The path is matched in folded form here as well. /t/form is registered under PUT alone, so
  // Allow holds that single name; the middleware entries in the other tables do not count as
  // routes.
  auto res = Exchange(server.Port(), BuildRequest("POST", "/t/FORM/"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->Header("Allow").value_or(""), "PUT");
}

TEST_P(ServerDispatch, EmptyAnswerHasNoContentTypeAndHeadHasNoBody) {
  TestServer server;
  HttpClient client(server.Port());
  // An empty multipart form: the handler answers with an empty description.
  const std::string body = "--XyZ--\r\n";
  ASSERT_TRUE(client.Send(BuildRequest("PUT", "/t/form", FormType(), body)));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->Header("Content-Type"));
  EXPECT_EQ(res->Header("Content-Length").value_or(""), "0");

  ASSERT_TRUE(client.Send(BuildRequest("HEAD", "/nothing")));
  // An answer to HEAD may state the length of a body that is not sent. Without the flag the reader
  // could wait for those bytes, or take the next answer's bytes for them.
  auto head = client.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  // The same connection still serves: the HEAD answer carried no body bytes.
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/t/hello")));
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_P(ServerDispatch, StatusesWithoutBodyOrOutOfRangeStillAnswer) {
  TestServer server;
  HttpClient client(server.Port());
  // 204 and 304 may not carry a body, so the handler's text and the length field are both dropped.
  // 0 and 1000 are no three-digit status and become 500 with the body kept, while 299 passes
  // through although it has no standard meaning. All the requests share one connection, so stray
  // bytes after a bodiless answer would spoil the next one.
  for (const auto& [asked, status, body] :
       std::vector<std::tuple<int, int, std::string>>{{204, 204, ""},
                                                      {304, 304, ""},
                                                      {0, 500, "body"},
                                                      {1000, 500, "body"},
                                                      {299, 299, "body"}}) {
    SCOPED_TRACE(asked);
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/t/status?" + std::to_string(asked))));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, body);
    if (status == 204 || status == 304) EXPECT_FALSE(res->Header("Content-Length"));
  }
}

TEST_P(ServerReading, HeaderLimitIsExactlyFourKibibytes) {
  TestServer server;
  const std::string start = "GET /t/hello HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  for (const std::size_t total : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(total);
    // The 4 leaves room for the line end and blank line that close the head. The start is 39
    // bytes, so a total of 4096 takes 4053 bytes of padding. The limit therefore covers the whole
    // head, from the request line to the final blank line, and not just the field values.
    std::string request = start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(request.size(), total);
    auto res = Exchange(server.Port(), request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, total == 4096 ? 200 : 431);
  }
}

TEST_P(ServerDispatch, RouteListHasMiddlewareFirstInEveryTable) {
  TestServer server;
  std::ostringstream out;
  server.Get().ListRoutes(out);
  // Each of the nine method tables opens with the middleware, shown as "/", even where no route
  // follows, as under CONNECT. Routes come after it within their own method's table, so a route
  // added to the test server has to be added here too.
  EXPECT_EQ(out.str(),
            "Registered routes:\n"
            "GET /\nGET /t/status/teapot\nGET /t/fail\nGET /t/wait\nGET /t/hello\nGET /t/big\n"
            "GET /t/status\n"
            "HEAD /\nPOST /\nPUT /\nPUT /t/form\nPUT /t/slow\nPUT /t/formwait\nPUT /t/formhold\n"
            "PUT /t/digest\n"
            "DELETE /\nCONNECT /\nOPTIONS /\nTRACE /\nPATCH /\n");
}

TEST_P(ServerDispatch, ServiceServerPutsTheBearerCheckFirst) {
  core::EventLoops loops(GetParam());
  http::ServerConfig config;
  // No route is added to this server, so the one "/" in each table is the bearer check. The 401
  // for /anything then shows that the check answers before the missing route can turn into a 404.
  config.Loops = loops.Loops();
  config.Auth = auth::JWTAuth(loops.Loops());  // as the service's wiring hands it
  auto server = http::NewServer(config);
  std::ostringstream out;
  server->ListRoutes(out);
  EXPECT_EQ(out.str(),
            "Registered routes:\nGET /\nHEAD /\nPOST /\nPUT /\nDELETE /\nCONNECT /\nOPTIONS /\n"
            "TRACE /\nPATCH /\n");
  // Port 0 lets the system pick a free port, which Listen returns and ListenPort repeats. After
  // Shutdown and Wait the server reports 0 again, so the port must be read while it is listening.
  auto port = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  EXPECT_EQ(server->ListenPort(), *port);
  auto res = Exchange(*port, BuildRequest("GET", "/anything"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "no JWT found");
  EXPECT_TRUE(server->Shutdown(core::Context::Background().WithTimeout(2s)));
  EXPECT_TRUE(server->Wait());
  EXPECT_EQ(server->ListenPort(), 0);
}

// The answers given while reading, each closing the connection. For heads whose body
// cannot be framed safely, and chunked bodies whose lines never end, closing is the point:
// bytes meant as a body are never served as a request of their own.
TEST_P(ServerReading, FrameworkAnswersCloseTheConnection) {
  TestServer server;
  // X-Deny would bring a 401 from the middleware, so a 400 or 413 on a request built from this
  // shows that the refusal came first. The blank line is left out on purpose: each row adds its
  // own framing fields and then ends the head itself.
  const std::string formPut =
      "PUT /t/form HTTP/1.1\r\nHost: x\r\nX-Deny: 1\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  // A complete request placed where a body would be. If the server dropped the bad framing and
  // read on, it would answer this one with 200 instead of closing the connection.
  const std::string smuggled = "GET /t/hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked = formPut + "Transfer-Encoding: chunked\r\n\r\n";
  std::string manyTrailers = chunked + "0\r\n";
  // Each line is short, between 9 and 11 bytes, but the 500 together come to 5390 bytes. The
  // trailer limit must therefore count the fields together and not one at a time.
  for (int i = 0; i < 500; ++i) manyTrailers += "X-T" + std::to_string(i) + ": v\r\n";
  manyTrailers += "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string bigHeader(5000, 'a');
  // An empty body in a row means that the wording is not checked. The sizes sit right at the edge:
  // after a chunk of 3 bytes, a chunk of kBodyLimit - 2 makes 73400321, one byte too many, and
  // must be refused before its data arrives. The 64-bit size is the largest such number, where
  // adding it to bytes already counted could wrap round to a small total.
  const std::vector<Case> cases = {
      {"declared length over the limit",
       "PUT /t/form HTTP/1.1\r\nHost: x\r\nX-Deny: 1\r\nContent-Length: " +
           std::to_string(kBodyLimit + 1) + "\r\n\r\n",
       413, "Request Entity Too Large"},
      // Refused on the size line alone: no data follows it.
      {"chunk size over the limit", chunked + Hex(kBodyLimit + 1) + "\r\n", 413,
       "Request Entity Too Large"},
      {"chunk size taking the body over the limit",
       chunked + "3\r\nabc\r\n" + Hex(kBodyLimit - 2) + ";ext=1\r\n", 413,
       "Request Entity Too Large"},
      {"chunk size of 64 bits", chunked + "ffffffffffffffff\r\n", 413, "Request Entity Too Large"},
      {"header fields over 4096 bytes",
       "GET /t/hello HTTP/1.1\r\nHost: x\r\nX-Big: " + bigHeader + "\r\n\r\n", 431,
       "Request Header Fields Too Large"},
      {"request line over 4096 bytes", "GET /" + bigHeader + " HTTP/1.1\r\nHost: x\r\n\r\n", 431,
       "Request Header Fields Too Large"},
      {"unparsable request", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, ""},
      {"two different lengths",
       "PUT /t/form HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
       ""},
      {"length and chunked together",
       "PUT /t/form HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, ""},
      {"bad chunk size",
       "PUT /t/form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"malformed multipart, before the middleware",
       BuildRequest("PUT", "/t/form",
                    {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"X-Deny", "1"}},
                    "--XyZ\r\nno header end"),
       400, "multipart: unexpected end of body"},
      {"multipart without boundary",
       BuildRequest("PUT", "/t/form", {{"Content-Type", "multipart/form-data"}, {"X-Deny", "1"}},
                    "x"),
       400, "multipart: no boundary parameter in Content-Type"},
      {"multipart with an empty boundary",
       BuildRequest("PUT", "/t/form",
                    {{"Content-Type", "multipart/form-data; boundary="}, {"X-Deny", "1"}}, "x"),
       400, "multipart: invalid Content-Type: invalid parameter value"},
      {"multipart with two boundaries",
       BuildRequest(
           "PUT", "/t/form",
           {{"Content-Type", "multipart/form-data; boundary=a; boundary=b"}, {"X-Deny", "1"}}, "x"),
       400, "multipart: invalid Content-Type: duplicate parameter name \"boundary\""},
      {"chunked, then identity",
       formPut + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + smuggled, 400,
       "unsupported Transfer-Encoding"},
      {"identity", formPut + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400,
       "unsupported Transfer-Encoding"},
      {"gzip", formPut + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400,
       "unsupported Transfer-Encoding"},
      {"xchunked", formPut + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400,
       "unsupported Transfer-Encoding"},
      {"gzip, then chunked", formPut + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400,
       "unsupported Transfer-Encoding"},
      {"chunked twice",
       formPut + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "bad Transfer-Encoding"},
      {"identity with a length",
       formPut + "Transfer-Encoding: identity\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400, "unsupported Transfer-Encoding"},
      {"chunked in HTTP/1.0",
       "PUT /t/form HTTP/1.0\r\nX-Deny: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "Transfer-Encoding in an HTTP/1.0 request"},
      {"chunk extension without end", chunked + "1;" + std::string(5000, 'e'), 400,
       "chunk size line too long"},
      {"trailer field without end", chunked + "0\r\nX-T: " + std::string(5000, 't'), 431,
       "Request Header Fields Too Large"},
      {"trailer fields past 4096 bytes", manyTrailers, 431, "Request Header Fields Too Large"},
      {"chunk without its line end", chunked + "1\r\nab\r\n0\r\n\r\n", 400, "bad chunk"},
      {"no Host", "GET /t/hello HTTP/1.1\r\n\r\n", 400, "missing Host header field"},
      {"two Host fields", "GET /t/hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "more than one Host header field"},
      {"two Host fields in HTTP/1.0", "GET /t/hello HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400,
       "more than one Host header field"},
      {"Host with a path", "GET /t/hello HTTP/1.1\r\nHost: a/b\r\n\r\n", 400,
       "invalid Host header field"},
      {"Host with a blank", "GET /t/hello HTTP/1.1\r\nHost: a b\r\n\r\n", 400,
       "invalid Host header field"},
      {"Host with a bad port", "GET /t/hello HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400,
       "invalid Host header field"},
      {"Host with an open bracket", "GET /t/hello HTTP/1.1\r\nHost: [::1\r\n\r\n", 400,
       "invalid Host header field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a connection of its own, since the server closes it after the answer, and the
    // client is kept so that the closing can be checked.
    HttpClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    // Rows that leave the wording open must still get some text.
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(res->Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Header("Connection").value_or(""), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST_P(ServerReading, WellFramedHeadsAreServed) {
  TestServer server;
  const std::string body = Form("XyZ", {FilePart("image", "a.png", "hello")});
  char sizeLine[16];
  // Written without a line end because the row that uses it puts chunk extensions between the
  // number and the line end. The form here is 114 bytes, so the size reads 72.
  std::snprintf(sizeLine, sizeof sizeLine, "%zx", body.size());
  const std::string chunkedForm =
      "PUT /t/form HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  // The form handler describes a file by name, size, where it is held (mem or disk) and, for these
  // small ones, its content. Seeing all five bytes shows that extensions and trailer did not leak
  // into the body.
  const std::vector<Case> cases = {
      {"HTTP/1.0 without Host", "GET /t/hello HTTP/1.0\r\n\r\n", "{\"hello\":1}"},
      {"empty Host", "GET /t/hello HTTP/1.1\r\nHost:\r\n\r\n", "{\"hello\":1}"},
      {"Host with a port", "GET /t/hello HTTP/1.1\r\nHost: quiz.example:8080\r\n\r\n",
       "{\"hello\":1}"},
      {"IPv6 Host", "GET /t/hello HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "{\"hello\":1}"},
      {"chunked in capitals, with extensions and a trailer",
       chunkedForm + "Transfer-Encoding: Chunked\r\n\r\n" + sizeLine + ";a=b ; c\r\n" + body +
           "\r\n0;last\r\nX-Sum: 1\r\n\r\n",
       "file a.png 5 mem [hello]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = Exchange(server.Port(), c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST_P(ServerReading, BodyOfExactlyTheLimitIsRead) {
  TestServer server;
  HttpClient client(server.Port(), 30s);
  // No route matches /t/none, so a 404 means that the body passed the size check and the request
  // reached dispatch. A limit off by one would give 413 here.
  ASSERT_TRUE(client.Send("PUT /t/none HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(kBodyLimit) + "\r\n\r\n"));
  const std::string chunk(1 << 20, 'b');
  // The limit is a whole number of chunks, so this sends 70 of 1 MiB each. The min keeps the total
  // exact should the limit stop being a multiple of the chunk size.
  for (std::uint64_t sent = 0; sent < kBodyLimit; sent += chunk.size())
    ASSERT_TRUE(client.Send(std::string_view(chunk).substr(
        0, std::min<std::uint64_t>(chunk.size(), kBodyLimit - sent))));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_P(ServerReading, ChunkedBodyPastTheLimitIs413) {
  TestServer server;
  HttpClient client(server.Port(), 30s);
  ASSERT_TRUE(client.Send("PUT /t/form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, 'c');
  char sizeLine[32];
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", chunk.size());
  std::optional<testlib::HttpResponse> res;
  // The comparison includes the limit itself, so up to 71 chunks are sent, the last of them going
  // over. The server may answer and close while the client is still sending, so a failed Send ends
  // the loop and is not a test failure; the answer is read afterwards either way.
  for (std::uint64_t sent = 0; sent <= kBodyLimit; sent += chunk.size())
    if (!client.Send(sizeLine) || !client.Send(chunk) || !client.Send("\r\n")) break;
  res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "Request Entity Too Large");
}

TEST_P(ServerReading, ChunkedAndGzipFormsAreParsedOnRequest) {
  TestServer server;
  const std::string body =
      Form("XyZ", {FilePart("image", "dir/a.png", "hello"), ValuePart("quiz", "12")});
  std::string chunked =
      "PUT /t/form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\n\r\n";
  // Pieces of 7 bytes cut through boundary lines and part headers, so the parser has to carry its
  // state from one chunk to the next. The last piece may be shorter, and its size line follows its
  // real length.
  for (std::size_t i = 0; i < body.size(); i += 7) {
    const auto piece = body.substr(i, 7);
    char sizeLine[16];
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size());
    chunked += sizeLine + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto res = Exchange(server.Port(), chunked);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The file was sent as dir/a.png; only the last part of the path is kept.
  EXPECT_EQ(res->body, "file a.png 5 mem [hello]\nvalue quiz 12\n");

  // The body is plain; the header alone gets it refused. The prefix in the answer is the same one
  // the gzip failures below carry: the failure comes out through the form handler and not as a
  // framing error.
  auto deflated =
      Exchange(server.Port(), BuildRequest("PUT", "/t/form",
                                           {{"Content-Type", "multipart/form-data; boundary=XyZ"},
                                            {"Content-Encoding", "br"}},
                                           body));
  ASSERT_TRUE(deflated);
  EXPECT_EQ(deflated->status, 400);
  EXPECT_EQ(deflated->body, "expecting multipart form file: unsupported Content-Encoding \"br\"");

  // Gzip bodies are decoded as they are read: one that decodes past the body limit, or
  // stops short, is refused with the decoder's reason.
  const std::string gz = testlib::Gzip(body);
  // The first body is 83886080 zero bytes, which compress to far less than the limit, so the
  // declared length passes and only the count of decoded bytes can stop it. The second loses 5
  // bytes of the 8-byte trailer that ends a gzip stream: its compressed data is complete, yet the
  // end must still be reported as missing.
  const struct {
    const char* name;
    std::string encoded;
    std::string answer;
  } refusals[] = {
      {"bomb", testlib::Gzip(std::string(80 << 20, '\0')),
       "expecting multipart form file: gzip: decoded body larger than 73400320 bytes"},
      {"truncated", gz.substr(0, gz.size() - 5),
       "expecting multipart form file: gzip: unexpected end of data"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto res =
        Exchange(server.Port(), BuildRequest("PUT", "/t/form",
                                             {{"Content-Type", "multipart/form-data; boundary=XyZ"},
                                              {"Content-Encoding", "gzip"}},
                                             r.encoded));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, r.answer);
  }
}

TEST_P(ServerReading, ExpectContinueGetsTheInterimAnswerFirst) {
  TestServer server;
  const std::string body = Form("XyZ", {FilePart("image", "a.png", "abc")});
  HttpClient client(server.Port());
  ASSERT_TRUE(
      client.Send("PUT /t/form HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n"));
  // The body is held back until this answer has been read, so a server that waited for the body
  // first would leave both sides waiting.
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send(body));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "file a.png 3 mem [abc]\n");

  // Over the limit: the interim answer, then 413 without reading the body.
  HttpClient big(server.Port());
  // The declared length is one byte over the limit, and no body is ever sent. The 413 can
  // therefore come only from the head.
  ASSERT_TRUE(
      big.Send("PUT /t/form HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Length: 73400321\r\n\r\n"));
  auto first = big.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 100);
  auto refused = big.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

// The requests of one connection share its storage for header fields: none may see a
// field of the one before (a refused request's X-Deny, here, would deny the next).
TEST_P(ServerReading, KeepAliveAndPipelining) {
  TestServer server;
  HttpClient client(server.Port());
  const std::string form = Form("XyZ", {ValuePart("quiz", "7")});
  // All four go out in one write, and the answers must come back in the same order. The form's
  // body has to be consumed to its exact end, or the request behind it would start at the wrong
  // byte. The 401 in second place must leave the connection open.
  ASSERT_TRUE(client.Send(
      BuildRequest("GET", "/t/hello") + BuildRequest("GET", "/t/hello", {{"X-Deny", "1"}}) +
      BuildRequest("PUT", "/t/form", FormType(), form) + BuildRequest("GET", "/t/hello")));
  for (int expected : {200, 401, 200, 200}) {
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, expected);
  }
  ASSERT_TRUE(client.Send("GET /t/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.ReadResponse());
  EXPECT_TRUE(client.WaitClosed());
}

// The connection is watched for the client going away while a handler runs; a next
// request that arrives meanwhile is not taken from it, and is served after, also when the
// client half-closes after sending it.
TEST_P(ServerReading, RequestPipelinedWhileAHandlerRunsIsServedNext) {
  TestServer server;
  HttpClient client(server.Port());
  ASSERT_TRUE(client.Send(BuildRequest("PUT", "/t/slow")));
  // Only once the handler has started does the next request arrive in the middle of it; sent
  // earlier, it would test plain pipelining instead.
  ASSERT_TRUE(testlib::WaitFor([&] { return server.HandlersStarted() == 1; }));
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/t/hello")));
  // The end of input now lies behind a request still unread. It must not count as the client
  // having gone away, since both answers are still owed.
  client.ShutdownWrite();
  auto slow = client.ReadResponse();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, "slept");
  auto hello = client.ReadResponse();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "{\"hello\":1}");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_P(ServerReading, ConnectionsBeyondTheLimitGet503) {
  auto options = TestServer::DefaultOptions();
  options.maxConnections = 2;
  TestServer server(options);
  HttpClient a(server.Port()), b(server.Port());
  // A connection may be open for the client before the server has accepted it. A full exchange on
  // a and on b makes sure that both are counted, and keep-alive holds them open, before the third
  // one arrives.
  ASSERT_TRUE(a.Send(BuildRequest("GET", "/t/hello")));
  ASSERT_TRUE(a.ReadResponse());
  ASSERT_TRUE(b.Send(BuildRequest("GET", "/t/hello")));
  ASSERT_TRUE(b.ReadResponse());
  HttpClient c(server.Port());
  // Nothing was sent on c: the refusal is given for the connection itself, without waiting for a
  // request.
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(c.WaitClosed());
}

// Keeps each record as one line: the level as a number, the message, then key=value for each
// field, in the order given. The source location is left out so that expected text does not depend
// on line positions. The mutex lets the test read while server threads may be logging.
class RecordingLogger final : public support::Logger {
 public:
  void Log(support::Level level, std::string_view msg, std::vector<support::Field> fields,
           std::source_location) override {
    std::lock_guard lock(mu_);
    records_ += std::to_string(static_cast<int>(level)) + " " + std::string(msg);
    for (const auto& f : fields) records_ += " " + f.key + "=" + f.value;
    records_ += "\n";
  }
  std::string Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::string records_;
};

TEST_P(ServerLifecycle, StartOnAnAddressInUseFails) {
  TestServer first;
  http::ServerConfig config;
  core::EventLoops loops(GetParam());
  config.Loops = loops.Loops();
  auto logger = std::make_shared<RecordingLogger>();
  config.Logger = logger;
  auto second = http::NewServer(config, {});
  auto st = second->Start("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this checks the prefix; the rest of the
  // text comes from the system and may vary.
  EXPECT_EQ(st.error().Text().rfind("failed to listen: ", 0), 0u) << st.error().Text();
  // Compared before the servers below are made, because they share this logger through config and
  // could add records of their own.
  EXPECT_EQ(logger->Records(), std::to_string(static_cast<int>(support::Level::kError)) +
                                   " Failed to start server error=" + st.error().Text() + "\n");
  // In turn: a bracketed host that is no IPv6 address, no port at all, a port that is not a
  // number, and a port above 65535.
  for (const char* bad : {"[not-v6]:0", "nonsense", "127.0.0.1:notaport", "127.0.0.1:99999"}) {
    auto other = http::NewServer(config, {});
    auto r = other->Start(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().rfind("failed to listen: ", 0), 0u) << r.error().Text();
  }
  // Listen fails the same way, without a wait; Wait then has nothing to wait for.
  auto third = http::NewServer(config, {});
  auto port = third->Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Text(), st.error().Text());
  EXPECT_TRUE(third->Wait());
  EXPECT_EQ(third->ListenPort(), 0);
  // Never listened: Shutdown returns at once, and again.
  EXPECT_TRUE(second->Shutdown(core::Context::Background().WithTimeout(1ms)));
  EXPECT_TRUE(second->Shutdown(core::Context::Background().WithTimeout(1ms)));
}

TEST_P(ServerLifecycle, ShutdownClosesIdleConnectionsAndStartReturns) {
  TestServer server;
  HttpClient idle(server.Port());
  ASSERT_TRUE(idle.Send(BuildRequest("GET", "/t/hello")));
  ASSERT_TRUE(idle.ReadResponse());
  const auto begin = std::chrono::steady_clock::now();
  // The connection has finished a request and is idle, so it should be closed at once. Staying
  // under 2 of the 3 allowed seconds shows that Shutdown did not simply wait for its deadline.
  EXPECT_TRUE(server.Shutdown(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(server.StartResult());
  // The listener is gone, so a new connection to the old port is refused.
  EXPECT_FALSE(HttpClient(server.Port()).Connected());
  EXPECT_TRUE(server.Shutdown(100ms));  // a second call is harmless
}

TEST_P(ServerLifecycle, ShutdownLeavesASilentNewConnectionFiveSeconds) {
  TestServer server;
  // Taken before the client connects: its socket and the server's end then raise the count by two.
  // Waiting for both matters, since a connection not yet accepted would not be one that Shutdown
  // has to wait for.
  const int before = testlib::OpenDescriptorCount();
  HttpClient silent(server.Port());
  ASSERT_TRUE(silent.Connected());
  // Accepted once the server holds its end too (client and server share this process).
  ASSERT_TRUE(testlib::WaitFor([&] { return testlib::OpenDescriptorCount() >= before + 2; }));
  const auto begin = std::chrono::steady_clock::now();
  // The connection has sent nothing, so its first request may still be on the way and it is not
  // closed as idle. One second is less than its grace of five, so this call gives up; the next one
  // goes on waiting for the same connection and has time enough.
  auto early = server.Shutdown(1s);
  ASSERT_FALSE(early);  // still within its first 5 seconds
  EXPECT_TRUE(early.error().Is(core::ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(server.Shutdown(6s));
  const auto took = std::chrono::steady_clock::now() - begin;
  // The connection was accepted a little before begin, so part of its five seconds had already
  // passed; the half second of slack allows for that. The upper bound shows that the close came
  // from the grace running out and not from the second deadline, which ends later.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 6s);
  EXPECT_TRUE(silent.WaitClosed());
}

TEST_P(ServerLifecycle, ShutdownCancelsRequestContexts) {
  TestServer server;
  HttpClient client(server.Port());
  ASSERT_TRUE(client.Send(BuildRequest("GET", "/t/wait")));
  ASSERT_TRUE(testlib::WaitFor([&] { return server.HandlersStarted() == 1; }));
  EXPECT_TRUE(server.Shutdown(3s));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  // The handler's text still reaches the client: shutdown ends the request's context and then lets
  // the answer go out before closing the connection.
  EXPECT_EQ(res->body, "context canceled");
  EXPECT_TRUE(client.WaitClosed());
}

// A client that goes away while its handler runs cancels the request as a shutdown does:
// the handler that waits for its context returns at once, and the request is counted.
TEST_P(ServerLifecycle, ClientGoneWhileTheHandlerRunsCancelsTheRequest) {
  auto registry = std::make_shared<metrics::Registry>(core::Loops());
  TestServer server(TestServer::DefaultOptions(), {}, registry);
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    // Both turns use the same server and its count goes on, so the wait below compares with the
    // value before this request.
    const int started = server.HandlersStarted();
    HttpClient client(server.Port());
    ASSERT_TRUE(client.Send(BuildRequest("GET", "/t/wait")));
    ASSERT_TRUE(testlib::WaitFor([&] { return server.HandlersStarted() > started; }));
    if (reset)
      client.Reset();
    else
      client.Close();
    // The handler waits a minute unless its context ends; the tally is written once it
    // has returned and its answer was tried.
    const std::string counted = "quiz_assets_http_requests_total{route=\"/t/wait\",method=\"GET\"";
    EXPECT_TRUE(testlib::WaitFor([&] {
      const std::string scrape = registry->Exposition();
      const auto at = scrape.find(counted);
      return at != std::string::npos &&
             std::stod(scrape.substr(scrape.find(' ', at) + 1)) == (reset ? 2 : 1);
    })) << registry->Exposition();
  }
}

TEST_P(ServerLifecycle, ShutdownPastItsDeadlineReturnsTheDeadlineFailure) {
  TestServer server;
  HttpClient client(server.Port());
  ASSERT_TRUE(client.Send(BuildRequest("PUT", "/t/slow")));
  ASSERT_TRUE(testlib::WaitFor([&] { return server.HandlersStarted() == 1; }));
  // The slow handler runs longer than 300 ms, so the deadline ends the call and not the work. The
  // answer "slept" afterwards shows that the handler ran to its end.
  auto st = server.Shutdown(300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrorKind::kDeadlineExceeded));
  // The running request is not cut short by that return.
  auto res = client.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "slept");
  EXPECT_TRUE(client.WaitClosed());
}

// Every upload here is larger than the memory limit, so each request has a temporary file.
class ServerTempFiles : public http_test::OnLoopsWithTempDir {
 protected:
  // Waits until this process holds nothing it did not hold in `baseline`, and at most
  // `most` descriptors in all. Compared by target, so that a descriptor another part of
  // the process held for a moment at `baseline` cannot hide one left open.
  static bool NothingLeftSince(const std::vector<std::string>& baseline, std::size_t most) {
    // Polled because the server may close its descriptors only after the client has its answer.
    // The second condition catches a descriptor with a target already present in the baseline,
    // which the comparison by target could miss.
    if (testlib::WaitFor([&] {
          return testlib::OpenedSince(baseline).empty() &&
                 testlib::DescriptorTargets().size() <= most;
        }))
      return true;
    // Listed again only for the failure message, so a descriptor closed in the meantime may be
    // absent from it.
    std::string left;
    for (const auto& target : testlib::OpenedSince(baseline)) left += " " + target;
    ADD_FAILURE() << testlib::OpenDescriptorCount() << " descriptors, at most " << most
                  << " expected; opened since:" << left;
    return false;
  }
  // The length is declared on its own, apart from what is sent, so a test can promise a whole form
  // and then stop short.
  static std::string Head(std::string_view path, std::size_t length) {
    return "PUT " + std::string(path) +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
  // 20971520 bytes, the size the handler's answers repeat.
  const std::string big_ = std::string(20 << 20, 'i');
};

TEST_P(ServerTempFiles, NoneLeftAfterSuccessFailureDisconnectOrShutdown) {
  TestServer server;
  // Taken once the server is up, so its listening sockets belong to the baseline; the last check
  // has to subtract them again.
  const std::vector<std::string> baseline = testlib::DescriptorTargets();
  const std::string form = Form("XyZ", {FilePart("image", "big.bin", big_)});
  {  // success
    HttpClient client(server.Port(), 30s);
    ASSERT_TRUE(client.Send(Head("/t/form", form.size()) + form));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "file big.bin 20971520 disk\n");
  }
  EXPECT_TRUE(NothingLeftSince(baseline, baseline.size()));
  {  // the form breaks after the file was written: 400
    // Turns the closing line --XyZ-- into --XyZxx, the same length but no longer a boundary. The
    // form therefore never ends properly, and that shows only after the file's bytes have been
    // read and written out.
    const std::string broken = form.substr(0, form.size() - 4) + "xx\r\n";
    HttpClient client(server.Port(), 30s);
    ASSERT_TRUE(client.Send(Head("/t/form", broken.size()) + broken));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
  EXPECT_TRUE(NothingLeftSince(baseline, baseline.size()));
  {  // the client goes away in the middle of the body
    HttpClient client(server.Port(), 30s);
    // The head promises the whole form while the last 1000 bytes are kept back, so the server is
    // still waiting for them when the client is destroyed at the end of this block.
    ASSERT_TRUE(client.Send(Head("/t/form", form.size()) + form.substr(0, form.size() - 1000)));
    // Gone once the server has spilled to its temporary file: the client's socket, the
    // server's and that file are open.
    ASSERT_TRUE(testlib::WaitFor([&] { return testlib::OpenedSince(baseline).size() >= 3; }));
  }
  EXPECT_TRUE(NothingLeftSince(baseline, baseline.size()));
  {  // a request holding its form while the server shuts down
    HttpClient client(server.Port(), 30s);
    // Earlier requests on this server have started handlers too, so the wait looks for one more
    // than now and not for a fixed number.
    const int started = server.HandlersStarted();
    ASSERT_TRUE(client.Send(Head("/t/formwait", form.size()) + form));
    ASSERT_TRUE(testlib::WaitFor([&] { return server.HandlersStarted() > started; }));
    // The upload is still open here, which makes the final check meaningful: the shutdown has
    // something to release.
    EXPECT_FALSE(testlib::OpenedSince(baseline).empty());
    EXPECT_TRUE(server.Shutdown(5s));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "file big.bin 20971520 disk\n");
  }
  // The listeners are closed too.
  EXPECT_TRUE(NothingLeftSince(
      baseline, baseline.size() - static_cast<std::size_t>(server.ListeningDescriptors())));
}

// A client that has its answer finds nothing of its request still held: the form's
// temporary file is closed before the answer is written, not on the loop's next turn
// (which the route holds off until the test has looked).
TEST_P(ServerTempFiles, ClosedBeforeTheAnswerGoesOut) {
  TestServer server;
  const std::string form = Form("XyZ", {FilePart("image", "big.bin", big_)});
  HttpClient client(server.Port(), 30s);
  ASSERT_TRUE(client.Send(Head("/t/formhold", form.size()) + form));
  auto res = client.ReadResponse();
  // Looked at while the route still holds the loop, and released before the first assertion: a
  // failing ASSERT leaves the function at once and would otherwise leave the loop held. The result
  // is judged only after that.
  const bool held = testlib::HasOpenFileUnder(::getpid(), tmpdir_);
  http_test::ReleaseHeldLoop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "file big.bin 20971520 disk\n");
  EXPECT_FALSE(held) << "the temporary file was still open when the answer arrived";
}

// A suite of TEST_P tests runs only when instantiated, so a new fixture needs a line here as well.
INSTANTIATE_TEST_SUITE_P(Loops, ServerDispatch, http_test::kLoopCounts);
INSTANTIATE_TEST_SUITE_P(Loops, ServerLifecycle, http_test::kLoopCounts);
INSTANTIATE_TEST_SUITE_P(Loops, ServerReading, http_test::kLoopCounts);
INSTANTIATE_TEST_SUITE_P(Loops, ServerTempFiles, http_test::kLoopCounts);

}  // namespace
