/*
 * Each table row becomes one ServerRequest: the handler's status and body are set first, then its
 * headers are added, and BuildAnswerHead turns the result into wire bytes. The function reports in
 * two ways, and both are compared exactly: it fills the head string passed in and returns the body
 * to send after it. One head string serves all rows, so a row also depends on the build replacing
 * what the row before it left there.
 */
#include "http/answer_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

struct AnswerCase {
  const char* name;
  std::string method;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool keepAlive;
  // Compared byte for byte, so field order, the letter case of names and the final blank line all
  // count.
  std::string head;
  // What BuildAnswerHead returns. It can differ from body: the HEAD row has the body "hello" and
  // expects Content-Length: 5, yet nothing to send.
  std::string sentBody;
  // The connection's own fields: the id it echoes and the cross-origin fields.
  std::string requestId = {};
  std::vector<std::pair<std::string, std::string>> after = {};
};

// The bytes clients have always received, field order included.
TEST(AnswerHead, BytesOnTheWire) {
  // Content-Length counts the body's bytes and stands last wherever it appears: "Cannot PUT /x"
  // gives 13. Connection: close is expected only where keepAlive is false, directly after the
  // status line.
  const std::vector<AnswerCase> cases = {
      {"plain text, kept alive",
       "PUT",
       401,
       "no JWT found",
       {},
       true,
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 12\r\n\r\n",
       "no JWT found"},
      {"closing, with cross-origin fields",
       "PUT",
       404,
       "Cannot PUT /x",
       {{"Access-Control-Allow-Origin", "https://a.example"}, {"Vary", "Origin"}},
       false,
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nAccess-Control-Allow-Origin: https://a.example\r\nVary: Origin\r\n"
       "Content-Length: 13\r\n\r\n",
       "Cannot PUT /x"},
      {"a later field replaces an earlier one of any case, trimmed",
       "GET",
       200,
       "{}",
       {{"content-type", " application/json\t"}, {"X-A", "1"}, {"x-a", "2"}},
       true,
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nx-a: 2\r\n"
       "Content-Length: 2\r\n\r\n",
       "{}"},
      {"no body and no length for 204",
       "OPTIONS",
       204,
       "dropped",
       {{"Content-Length", "7"}, {"Allow", "PUT"}},
       true,
       "HTTP/1.1 204 No Content\r\nAllow: PUT\r\n\r\n",
       ""},
      {"HEAD: the length of the body not sent",
       "HEAD",
       200,
       "hello",
       {},
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n",
       ""},
      {"a status no client can read becomes 500",
       "GET",
       42,
       "",
       {},
       true,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       ""},
      {"the connection's fields after the handler's, replacing those of the same name",
       "PUT",
       200,
       "ok",
       {{"x-request-id", "the handler's"}, {"X-A", "1"}, {"Vary", "Accept"}},
       true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-A: 1\r\n"
       "X-Request-Id: 0123456789abcdefghij\r\nAccess-Control-Allow-Origin: https://a.example\r\n"
       "Vary: Origin\r\nContent-Length: 2\r\n\r\n",
       "ok",
       "0123456789abcdefghij",
       {{"Access-Control-Allow-Origin", "https://a.example"}, {"Vary", "Origin"}}},
  };
  // Starts non-empty on purpose: a build that appended instead of replacing would fail on the very
  // first row.
  std::string head = "left over from the previous answer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRequest request(c.method, "/x", {}, core::Context::Background());
    request.Answer(c.status, c.body);
    for (const auto& [name, value] : c.headers) request.AddResponseHeader(name, value);
    const auto body = BuildAnswerHead(head, request, c.keepAlive, c.requestId, c.after);
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(body, c.sentBody);
  }
}

}  // namespace
}  // namespace http
