#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace storage_test {

namespace {

bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) {
  return SendAll(fd, s.data(), s.size());
}

int ConnectTo(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t ContentLength(const std::string& head) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0) {
      return std::stoul(head.substr(pos + 15));
    }
  }
  return 0;
}

}  // namespace

Action Action::Error(int status, const std::string& code, const std::string& message) {
  return Answer(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                            "</Code><Message>" + message + "</Message></Error>");
}

FaultProxy::FaultProxy(std::string upstream, Plan plan) : plan_(std::move(plan)) {
  const auto colon = upstream.rfind(':');
  upstreamHost_ = upstream.substr(0, colon);
  upstreamPort_ = std::stoi(upstream.substr(colon + 1));
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error(std::string("fault proxy: listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

std::string FaultProxy::Endpoint() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> FaultProxy::Requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

int FaultProxy::Accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t FaultProxy::OpenConnections() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

int FaultProxy::CloseIdle() {
  std::lock_guard lock(mu_);
  for (int fd : idle_) ::shutdown(fd, SHUT_WR);
  const int n = static_cast<int>(idle_.size());
  idle_.clear();
  return n;
}

void FaultProxy::AcceptLoop() {
  for (;;) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    clients_.insert(fd);
    idle_.insert(fd);  // it waits for its first request
    const int serial = ++accepted_;
    threads_.emplace_back([this, fd, serial] { Serve(fd, serial); });
  }
}

void FaultProxy::Serve(int fd, int serial) {
  std::string buffer;
  char chunk[65536];
  auto finish = [&] {
    std::lock_guard lock(mu_);
    clients_.erase(fd);
    idle_.erase(fd);
    ::close(fd);
  };
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return finish();
      {
        std::lock_guard lock(mu_);
        idle_.erase(fd);
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    const std::size_t bodyLength = ContentLength(head);

    SeenRequest seen;
    seen.connection = serial;
    seen.head = head;
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    seen.method = head.substr(0, sp1);
    seen.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    if (seen.target.rfind("http://", 0) == 0) {
      seen.absoluteForm = true;
      const auto slash = seen.target.find('/', 7);
      seen.target = seen.target.substr(slash);
      head = seen.method + " " + seen.target + head.substr(sp2);
    }
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      constexpr std::string_view kField = "authorization:";
      if (strncasecmp(head.c_str() + at + 2, kField.data(), kField.size()) != 0) continue;
      std::size_t value = at + 2 + kField.size();
      while (value < head.size() && head[value] == ' ') ++value;
      seen.authorization = head.substr(value, head.find("\r\n", value) - value);
      break;
    }
    std::size_t seenAt;
    {
      std::lock_guard lock(mu_);
      seenAt = seen_.size();
      seen_.push_back(seen);
    }
    const Action action = plan_(seen);

    // Reads the body up to `limit` bytes (what is buffered first), passing each piece on.
    bool clientReset = false;  // the client's side ended with a reset, not in order
    auto readBody = [&](std::size_t limit,
                        const std::function<bool(const char*, std::size_t)>& on) {
      std::size_t got = 0;
      while (got < limit) {
        if (buffer.empty()) {
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) {
            clientReset = n < 0;
            std::lock_guard lock(mu_);
            seen_[seenAt].bodyEnd = clientReset ? BodyEnd::kReset : BodyEnd::kClosedInOrder;
            return false;
          }
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t take = std::min(limit - got, buffer.size());
        if (!on(buffer.data(), take)) return false;
        buffer.erase(0, take);
        got += take;
      }
      return true;
    };

    switch (action.kind) {
      case Action::kAnswer: {
        if (!readBody(bodyLength, [](const char*, std::size_t) { return true; })) return finish();
        const std::string answer =
            "HTTP/1.1 " + std::to_string(action.status) +
            " Injected\r\nContent-Type: application/xml\r\nContent-Length: " +
            std::to_string(action.body.size()) + "\r\n\r\n" + action.body;
        // Idle from the moment its answer is out, not once this thread is back reading:
        // a client may put the connection among its idle ones and the test call
        // CloseIdle before then. Sending under the lock keeps CloseIdle from ending
        // the connection before the answer has gone; answers are small.
        bool sent;
        {
          std::lock_guard lock(mu_);
          sent = SendAll(fd, answer);
          if (sent && buffer.empty()) idle_.insert(fd);
        }
        if (!sent) return finish();
        continue;
      }
      case Action::kDropMidBody:
        readBody(bodyLength / 2, [](const char*, std::size_t) { return true; });
        ::shutdown(fd, SHUT_RDWR);
        return finish();
      case Action::kHang:
        while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
        return finish();
      case Action::kStallMidBody: {
        const auto ignore = [](const char*, std::size_t) { return true; };
        const std::size_t first = std::min<std::size_t>(bodyLength, 64 * 1024);
        if (readBody(first, ignore)) {
          std::this_thread::sleep_for(action.pause);
          readBody(bodyLength - first, ignore);
        }
        return finish();
      }
      case Action::kPass:
      case Action::kCorruptBody: {
        const int up = ConnectTo(upstreamHost_, upstreamPort_);
        if (up < 0) return finish();
        // One request per upstream connection: its end is where the store closes.
        head.insert(head.size() - 2, "Connection: close\r\n");
        std::size_t passed = 0;
        bool ok = SendAll(up, head) && readBody(bodyLength, [&](const char* d, std::size_t n) {
                    const std::size_t start = passed;
                    passed += n;
                    if (action.kind != Action::kCorruptBody || action.corruptAt < start ||
                        action.corruptAt >= passed)
                      return SendAll(up, d, n);
                    const std::size_t at = action.corruptAt - start;
                    std::string piece(d, n);
                    piece[at] = static_cast<char>(piece[at] ^ 0x01);
                    return SendAll(up, piece);
                  });
        if (clientReset) {
          // The client's reset is passed on: the store must not see the request end in order.
          const linger reset{1, 0};
          ::setsockopt(up, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        while (ok) {
          const ssize_t n = ::recv(up, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          ok = SendAll(fd, chunk, static_cast<std::size_t>(n));
        }
        ::close(up);
        return finish();
      }
    }
  }
}

}  // namespace storage_test
