/*
 * Starts a child program, gathers its output and tracks its end, next to small helpers for ports,
 * PATH and text. Output reaches the parent through pipes or, with an output directory, through
 * files, and collects in out_. Pump is the single step that moves it there and notices the child's
 * end; the waiting methods repeat it until their condition or deadline is met. No thread reads in
 * the background, so output is gathered only while one of these methods runs. Once Reap has stored
 * status_, the pid is no longer signalled or waited for.
 */
#include "testlib/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testlib {
namespace {

using Clock = std::chrono::steady_clock;

// Port 0 asks the kernel to choose a free port when the address is bound.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Process::Process(const ProcessOptions& options) {
  int out[2], err[2];  // read end, write end
  toFiles_ = !options.outputDir.empty();
  if (toFiles_) {
    int* ends[] = {out, err};
    const char* names[] = {"/stdout", "/stderr"};
    for (int i = 0; i < 2; ++i) {
      const std::string path = options.outputDir + names[i];
      // The writing side is opened first because it creates the file. Opening it a second time for
      // reading gives the parent a file offset of its own, so its reads start at the beginning
      // whatever the child has written.
      ends[i][1] = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ends[i][0] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ends[i][0] < 0 || ends[i][1] < 0) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return;
      }
    }
  } else if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Everything the child needs is prepared before fork: after it, only async-signal-safe
  // calls are allowed.
  std::map<std::string, std::string> env = options.env;
  // The child gets only the variables in options.env, not the parent's environment, apart from
  // these sanitizer settings. emplace does not overwrite, so a value set in the options wins.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr) env.emplace(name, value);
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // Pointers are taken only once envText is complete: a growing vector moves its strings and would
  // leave earlier pointers dangling. The same holds for args below.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.args;
  args.insert(args.begin(), options.binary);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);

  pid_ = fork();
  if (pid_ == 0) {
    // A blocked signal stays blocked across exec, so a mask inherited from the test could keep the
    // child from receiving SIGTERM.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies made by dup2 stay open across exec, while the close-on-exec originals vanish
    // there.
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Failures in the child are visible only as exit codes: 126 when the working directory cannot
    // be entered, 127 when the program cannot be executed.
    if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) _exit(126);
    execve(options.binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent has to give up its write ends, or reading a pipe would never report end of file
  // after the child is gone.
  close(out[1]);
  close(err[1]);
  // Stored before fork's result is checked, so the destructor closes them on failure too.
  fds_[0] = out[0];
  fds_[1] = err[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
}

// A child not yet reaped is killed and waited for, so that neither a running process nor a zombie
// outlives the object.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  for (int fd : fds_)
    if (fd >= 0) close(fd);
  if (pidfd_ >= 0) close(pidfd_);
}

void Process::Signal(int sig) const {
  // After reaping, the kernel may give the pid to another process, so a signal is sent only while
  // status_ is empty.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

bool Process::Running() {
  Reap(WNOHANG);
  return pid_ > 0 && !status_;
}

void Process::Reap(int options) {
  if (pid_ <= 0 || status_) return;
  int st = 0;
  // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137. With WNOHANG
  // and a child still running, waitpid returns 0 and status_ stays empty.
  if (waitpid(pid_, &st, options) == pid_)
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void Process::Pump(std::chrono::milliseconds limit) {
  if (toFiles_) {
    PumpFiles(limit);
    return;
  }
  pollfd p[3];
  int n = 0;
  for (int i = 0; i < 2; ++i)
    if (fds_[i] >= 0) p[n++] = {fds_[i], POLLIN, 0};
  // The pidfd wakes the poll when the child ends, so that waiting for its end needs no
  // polling of waitpid; once it has ended, only its output is left to read.
  if (pidfd_ >= 0 && !status_) p[n++] = {pidfd_, POLLIN, 0};
  if (n == 0) return;
  if (poll(p, n, static_cast<int>(limit.count())) <= 0) return;
  for (int k = 0; k < n; ++k) {
    if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (p[k].fd == pidfd_) {
      // The pidfd becomes readable only when the child has ended, so this blocking wait returns at
      // once.
      Reap(0);
      continue;
    }
    int i = p[k].fd == fds_[0] ? 0 : 1;
    char buf[4096];
    ssize_t got = read(fds_[i], buf, sizeof buf);
    if (got > 0) {
      out_[i].append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // End of file or a real error retires the stream, and -1 tells the waiting methods that no
      // more will come. An interrupted read leaves it open for the next round.
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
}

void Process::PumpFiles(std::chrono::milliseconds limit) {
  // A file is always readable, so poll cannot say when more came: what is there is read,
  // and when nothing was, the child's end (or a short pause) is awaited before returning.
  const bool ended = status_.has_value();
  // When the end was recorded before these reads, they reach everything the child itself wrote,
  // and the files can be closed afterwards.
  bool gotAny = false;
  for (int i = 0; i < 2; ++i) {
    if (fds_[i] < 0) continue;
    char buf[65536];
    for (ssize_t got; (got = read(fds_[i], buf, sizeof buf)) > 0;) {
      out_[i].append(buf, static_cast<std::size_t>(got));
      gotAny = true;
    }
    if (ended) {  // everything it wrote is read
      close(fds_[i]);
      fds_[i] = -1;
    }
  }
  if (gotAny || ended || limit <= std::chrono::milliseconds(0)) return;
  // New file content cannot wake the poll, so the pause is capped at 20 ms, after which the caller
  // looks again.
  const int pause = static_cast<int>(std::min(limit, std::chrono::milliseconds(20)).count());
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, pause) > 0) Reap(0);
  } else {
    poll(nullptr, 0, pause);
    Reap(WNOHANG);
  }
}

// Pumping while waiting is essential: a child that fills its pipe blocks in write and would never
// end. Returns nothing if the limit passes first, leaving the child running.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto end = Clock::now() + limit;
  for (Reap(WNOHANG); !status_; Reap(WNOHANG)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    if (pidfd_ < 0) {  // cannot be woken by the end: look again soon
      Pump(std::min(left, std::chrono::milliseconds(10)));
    } else {
      Pump(left);
    }
  }
  // Drain what the child wrote before it ended (a grandchild may hold the pipes longer).
  const auto drainEnd = Clock::now() + std::chrono::seconds(2);
  // Both streams are normally closed by then; the two-second bound covers a pipe still held by a
  // descendant.
  while ((fds_[0] >= 0 || fds_[1] >= 0) && Clock::now() < drainEnd)
    Pump(std::chrono::milliseconds(50));
  return status_;
}

std::string Process::Stdout() {
  // A zero limit takes what is ready without waiting. The result is everything gathered since the
  // start, not just the new part.
  Pump(std::chrono::milliseconds(0));
  return out_[0];
}

std::string Process::Stderr() {
  Pump(std::chrono::milliseconds(0));
  return out_[1];
}

bool Process::WaitFor(int stream, const std::function<bool()>& found,
                      std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (true) {
    // Tested before the deadline and the stream's end, so text already gathered counts even with a
    // zero limit, and the last bytes before a close are still examined.
    if (found()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (fds_[stream] < 0 || left <= std::chrono::milliseconds(0)) return false;
    Pump(left);
  }
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor(
      0, [&] { return out_[0].find(text) != std::string::npos; }, limit);
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor(
      1, [&] { return out_[1].find(text) != std::string::npos; }, limit);
}

std::optional<std::string> Process::WaitForStdoutLine(const std::string& text,
                                                      std::chrono::milliseconds limit) {
  std::optional<std::string> line;
  // Succeeds only once the newline after the text has arrived, so that a half-written line is not
  // returned. With "a\nport: 80\n" and the text "port", the match is at 2, the line ends at 10 and
  // starts at 2, giving "port: 80".
  auto completeLine = [&] {
    const std::string& out = out_[0];
    const std::size_t at = out.find(text);
    if (at == std::string::npos) return false;
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) return false;
    const std::size_t begin = out.rfind('\n', at);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    line = out.substr(from, end - from);
    return true;
  };
  WaitFor(0, completeLine, limit);
  return line;
}

int WaitForAnnouncedPort(Process& process, const std::string& marker,
                         std::chrono::milliseconds limit) {
  const auto line = process.WaitForStdoutLine(marker, limit);
  if (!line) return 0;
  const std::size_t colon = line->rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(line->c_str() + colon + 1);
}

// The socket is bound but does not listen, so connections to the port are refused while the object
// reserves it.
RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
  if (port_ == 0) ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

// The reservation ends on return, so the port can then be bound by the caller, or by another
// process.
int UnusedLoopbackPort() {
  const RefusingPort held;
  return held.Port();
}

bool HasLoopbackListener(int port) {
  // Lines: "sl local_address rem_address st ...", addresses as HEXIP:HEXPORT, state 0A
  // for LISTEN.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    // The port is in hex: "0100007F:1F90" gives 8080. The address is not compared, so a listener
    // on any IPv4 address counts.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
  }
  return false;
}

// The caller owns the returned descriptor and must close it.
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

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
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
