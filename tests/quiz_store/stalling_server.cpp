#include "stalling_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace quiz_store_test {
namespace {

bool ReadExactly(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One start-up packet: int32 length (itself included), then the body.
bool ReadStartup(int fd, std::uint32_t& code) {
  std::uint32_t len = 0;
  if (!ReadExactly(fd, &len, 4)) return false;
  len = ntohl(len);
  if (len < 8 || len > 10000) return false;
  std::vector<char> body(len - 4);
  if (!ReadExactly(fd, body.data(), body.size())) return false;
  std::memcpy(&code, body.data(), 4);
  code = ntohl(code);
  return true;
}

}  // namespace

StallingServer::StallingServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("stalling server: cannot listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

StallingServer::~StallingServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void StallingServer::Serve() {
  std::vector<int> clients;
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    clients.push_back(fd);
    std::uint32_t code = 0;
    if (!ReadStartup(fd, code)) continue;
    if (code == 80877103 || code == 80877104) {  // SSLRequest or GSSENCRequest: refused
      if (::write(fd, "N", 1) != 1 || !ReadStartup(fd, code)) continue;
    }
    static const unsigned char kLoggedIn[] = {
        'R', 0, 0, 0, 8,  0,   0, 0, 0,              // AuthenticationOk
        'K', 0, 0, 0, 12, 0,   0, 0, 1, 0, 0, 0, 2,  // BackendKeyData
        'Z', 0, 0, 0, 5,  'I',                       // ReadyForQuery, idle
    };
    if (::write(fd, kLoggedIn, sizeof kLoggedIn) != static_cast<ssize_t>(sizeof kLoggedIn))
      continue;
    // Whatever comes next is read by nobody and answered never.
  }
  for (int fd : clients) ::close(fd);
}

}  // namespace quiz_store_test
