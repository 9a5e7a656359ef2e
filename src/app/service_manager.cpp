/*
 * Opens a fresh datagram socket for each notice and closes it on return, so the path is the only
 * state kept between calls. Failures come back as errors naming the step.
 */
#include "app/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace app {

namespace {

core::Error Failure(std::string_view step, int err) {
  return core::Error("notify socket: " + std::string(step) + ": " + std::strerror(err));
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

ServiceManager ServiceManager::FromEnvironment() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // A std::string must not be built from a null pointer, which getenv returns for an unset
  // variable.
  return ServiceManager(path ? path : "");
}

core::Status ServiceManager::Notify(std::string_view state) const {
  if (path_.empty()) return core::Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The abstract namespace: a leading NUL instead of '@', and the length says where the
  // name ends (no terminating NUL).
  const bool abstract = path_.front() == '@';
  // With Linux's 108-byte sun_path, a file path may have 107 characters plus its NUL, an abstract
  // name all 108.
  if (path_.size() + (abstract ? 0 : 1) > sizeof addr.sun_path)
    return core::Error("notify socket: the path is longer than a socket address holds");
  // The terminating NUL of a file path comes from the zeroed addr.
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + (abstract ? 0 : 1));

  Descriptor sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return Failure("socket", errno);
  const auto sent = ::sendto(sock.fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&addr), length);
  // errno is read before sock's destructor runs, as close could overwrite it.
  if (sent < 0) return Failure("send", errno);
  return core::Ok();
}

}  // namespace app
