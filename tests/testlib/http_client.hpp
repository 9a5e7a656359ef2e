#pragma once
// A raw HTTP/1.1 client for tests: it sends exactly the bytes it is given and reads
// back one response at a time, so tests can send malformed, partial or pipelined
// requests and see exactly what the server answered. Blocking, loopback only, and every
// wait is bounded by the client's timeout.
//
//   testlib::HttpClient client(port);
//   client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto res = client.ReadResponse();   // std::nullopt on timeout or a closed connection
//   EXPECT_EQ(res->status, 404);
//
// For a one-off exchange: testlib::Exchange(port, bytes).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testlib {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The first header of that name (case-insensitive).
  std::optional<std::string> Header(std::string_view name) const;
  bool Has(std::string_view name) const { return Header(name).has_value(); }
};

class HttpClient {
 public:
  /// Connects to 127.0.0.1:port; Connected() tells whether it worked.
  explicit HttpClient(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  /// Sends all of `bytes`; false when the connection broke.
  bool Send(std::string_view bytes);
  /// Reads one response: status line, headers and a body framed by Content-Length,
  /// chunked encoding or the end of the connection. An interim 1xx answer is returned as
  /// a response of its own. `head`: the response to a HEAD request (no body).
  std::optional<HttpResponse> ReadResponse(bool head = false);
  /// True when the server closes the connection (end of stream or reset) within the
  /// timeout, with no further bytes in between.
  bool WaitClosed();
  /// Reads and drops up to `max` bytes of whatever arrives, unparsed (a client that takes
  /// an answer at its own pace): how many, 0 when the connection closed or the timeout
  /// passed first.
  std::size_t Take(std::size_t max);
  /// Half-closes (no more bytes from this side).
  void ShutdownWrite();
  void Close();
  /// Closes with a reset (SO_LINGER 0) instead of an orderly end of stream.
  void Reset();

 private:
  bool Fill();  // reads more bytes into buffer_; false on timeout, close or error
  std::optional<std::string> ReadLine();
  bool ReadExactly(std::size_t n, std::string& out);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool eof_ = false;
};

/// Connects, sends `request`, reads one response.
std::optional<HttpResponse> Exchange(std::uint16_t port, std::string_view request,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A complete request with Host and, when `body` is not empty, Content-Length.
std::string BuildRequest(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string_view body = {});

}  // namespace testlib
