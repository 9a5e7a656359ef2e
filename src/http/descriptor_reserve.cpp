#include "http/descriptor_reserve.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace http {
namespace {

constexpr std::string_view kOutOfDescriptors =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\nContent-Length: 19\r\nConnection: close\r\n\r\nService Unavailable";

}  // namespace

DescriptorReserve::DescriptorReserve() {
  Hold();
}

DescriptorReserve::~DescriptorReserve() {
  Release();
}

void DescriptorReserve::Hold() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void DescriptorReserve::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool DescriptorReserve::RefuseOne(int listener) {
  if (fd_ < 0) {
    Hold();
    return false;
  }
  Release();
  // Another thread may take the freed number first: accepting then fails again.
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (conn >= 0) {
    // What the request sent so far is read first: closing with unread bytes would reset
    // the connection, and the client might lose the answer with them.
    char sink[16 * 1024];
    while (::recv(conn, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    [[maybe_unused]] const auto sent =
        ::send(conn, kOutOfDescriptors.data(), kOutOfDescriptors.size(), MSG_NOSIGNAL);
    ::shutdown(conn, SHUT_WR);
    ::close(conn);
  }
  Hold();
  return conn >= 0;
}

}  // namespace http
