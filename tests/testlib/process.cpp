#include "testlib/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testlib {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Process::Process(const ProcessOptions& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Everything the child needs is prepared before fork: after it, only async-signal-safe
  // calls are allowed.
  std::map<std::string, std::string> env = options.env;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) env.emplace(name, value);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.args;
  args.insert(args.begin(), options.binary);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);

  pid_ = fork();
  if (pid_ == 0) {
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) _exit(126);
    execve(options.binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  fds_[0] = out[0];
  fds_[1] = err[0];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

void Process::Pump(std::chrono::milliseconds limit) {
  pollfd p[2];
  int n = 0;
  for (int i = 0; i < 2; ++i)
    if (fds_[i] >= 0) p[n++] = {fds_[i], POLLIN, 0};
  if (n == 0) {
    std::this_thread::sleep_for(limit);
    return;
  }
  if (poll(p, n, static_cast<int>(limit.count())) <= 0) return;
  for (int k = 0; k < n; ++k) {
    if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    int i = p[k].fd == fds_[0] ? 0 : 1;
    char buf[4096];
    ssize_t got = read(fds_[i], buf, sizeof buf);
    if (got > 0) {
      out_[i].append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto end = Clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= end) return std::nullopt;
    Pump(std::chrono::milliseconds(10));
  }
  // Drain what the child wrote before it ended.
  auto drain_end = Clock::now() + std::chrono::seconds(2);
  while ((fds_[0] >= 0 || fds_[1] >= 0) && Clock::now() < drain_end)
    Pump(std::chrono::milliseconds(50));
  return status_;
}

std::string Process::Stdout() {
  Pump(std::chrono::milliseconds(0));
  return out_[0];
}

std::string Process::Stderr() {
  Pump(std::chrono::milliseconds(0));
  return out_[1];
}

bool Process::WaitFor(int stream, const std::string& text, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (true) {
    if (out_[stream].find(text) != std::string::npos) return true;
    if (fds_[stream] < 0 || Clock::now() >= end) return false;
    Pump(std::chrono::milliseconds(10));
  }
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor(0, text, limit);
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor(1, text, limit);
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool IsListening(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace testlib
