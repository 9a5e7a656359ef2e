/*
 * Implements a blocking loopback client on one socket, with poll bounding the waits for reading
 * and writing. Fill is what moves received bytes into buffer_; ReadLine, ReadExactly and Take
 * consume them from its front, and ReadResponse builds a parsed answer from those steps. Bytes
 * beyond one response stay in buffer_ for the next call, which is what lets pipelined answers be
 * read one by one. A descriptor of -1 stands for not connected or closed.
 */
#include "testlib/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testlib {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsIgnoreCase(k, name)) return v;
  return std::nullopt;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Connected() looks at fd_ alone, so a failed connect must leave it at -1; this also keeps
    // Close from closing the number again.
    fd_ = -1;
    return;
  }
  // Without TCP_NODELAY the kernel could hold back a small write until earlier data is
  // acknowledged, blurring the timing of requests sent in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::~HttpClient() {
  Close();
}

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpClient::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// The timeout applies to each wait for room in the socket, not to the whole send, so a long
// transfer that keeps moving may take longer.
bool HttpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A timeout leaves eof_ unset, so a later call may try again; an end of stream or a receive error
// sets it and stops further reads.
bool HttpClient::Fill() {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char chunk[64 * 1024];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Bytes already buffered are handed out first without waiting, and at most one Fill is made, so
// the count may be below max.
std::size_t HttpClient::Take(std::size_t max) {
  if (buffer_.empty() && !Fill()) return 0;
  const auto n = std::min(max, buffer_.size());
  buffer_.erase(0, n);
  return n;
}

// A line may arrive over several fills. On failure the partial line stays in buffer_.
std::optional<std::string> HttpClient::ReadLine() {
  for (;;) {
    if (const auto eol = buffer_.find("\r\n"); eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      return line;
    }
    if (!Fill()) return std::nullopt;
  }
}

// Nothing is moved to `out` until n bytes are there, so a failed call loses none.
bool HttpClient::ReadExactly(std::size_t n, std::string& out) {
  while (buffer_.size() < n)
    if (!Fill()) return false;
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

std::optional<HttpResponse> HttpClient::ReadResponse(bool head) {
  auto statusLine = ReadLine();
  // Twelve characters are the 9 of "HTTP/1.1 " plus a three-digit status. For "HTTP/1.1 404 Not
  // Found", offset 9 gives 404 and offset 13 gives "Not Found".
  if (!statusLine || statusLine->rfind("HTTP/1.", 0) != 0 || statusLine->size() < 12)
    return std::nullopt;
  HttpResponse res;
  res.status = std::atoi(statusLine->substr(9, 3).c_str());
  res.reason = statusLine->size() > 13 ? statusLine->substr(13) : "";
  for (;;) {
    auto line = ReadLine();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    res.headers.emplace_back(line->substr(0, colon),
                             Trim(std::string_view(*line).substr(colon + 1)));
  }
  // These answers end at the empty line even if they carry a Content-Length; waiting for a body
  // would stall or swallow the next response.
  if (head || res.status / 100 == 1 || res.status == 204 || res.status == 304) return res;
  if (const auto te = res.Header("Transfer-Encoding"); te && EqualsIgnoreCase(*te, "chunked")) {
    for (;;) {
      auto sizeLine = ReadLine();
      if (!sizeLine) return std::nullopt;
      // Parsing stops at the first character that is not a hex digit, so "1a;x=1" gives 26.
      const std::size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        while (true) {  // trailers up to the empty line
          auto trailer = ReadLine();
          if (!trailer) return std::nullopt;
          if (trailer->empty()) return res;
        }
      }
      std::string crlf;
      // The line end after the chunk's data is not counted in its size and must be consumed before
      // the next size line.
      if (!ReadExactly(size, res.body) || !ReadExactly(2, crlf)) return std::nullopt;
    }
  }
  if (const auto length = res.Header("Content-Length")) {
    if (!ReadExactly(std::stoul(*length), res.body)) return std::nullopt;
    return res;
  }
  while (Fill()) {
  }
  res.body = std::move(buffer_);
  buffer_.clear();
  return res;
}

bool HttpClient::WaitClosed() {
  if (!buffer_.empty()) return false;
  if (eof_) return true;
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  if (n > 0) {
    // The byte read as a probe goes back into the buffer, so a following ReadResponse still sees
    // the answer from its start.
    buffer_.push_back(c);
    return false;
  }
  eof_ = true;
  return true;
}

std::optional<HttpResponse> Exchange(std::uint16_t port, std::string_view request,
                                     std::chrono::milliseconds timeout) {
  HttpClient client(port, timeout);
  if (!client.Connected() || !client.Send(request)) return std::nullopt;
  return client.ReadResponse();
}

std::string BuildRequest(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::string_view body) {
  std::string out =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace testlib
