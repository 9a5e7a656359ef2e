/*
 * Runs the service as a child process and follows it from fork to exit. The constructor starts it
 * with its output in two files, WaitReady polls the stdout file for the port, and Stop or the
 * destructor ends it. Reap is the one place that calls waitpid; it stores the exit status in
 * status_, which the other methods consult before they signal the child.
 */
#include "service_process.hpp"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace load {

namespace {
// A file that cannot be opened reads as empty, which WaitReady treats as "not announced yet".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream o;
  o << in.rdbuf();
  return o.str();
}
}  // namespace

// If an output file cannot be opened, or fork fails, pid_ is -1 and the object acts as a process
// that is not running.
ServiceProcess::ServiceProcess(const std::string& binary, const std::string& workdir,
                               const std::map<std::string, std::string>& env)
    : workdir_(workdir) {
  // Everything that allocates is done before the fork: in the child of a threaded process only
  // async-signal-safe calls are allowed until execve.
  std::vector<std::string> envText;
  envText.reserve(env.size());
  for (const auto& [k, v] : env) {
    std::string e = k;
    e += '=';
    e += v;
    envText.push_back(std::move(e));
  }
  std::vector<char*> envp;
  envp.reserve(envText.size() + 1);
  // These pointers lead into the strings of envText, so envText must not change from here on.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};
  const std::string out = workdir + "/stdout", err = workdir + "/stderr";
  // O_CLOEXEC drops the original descriptors at execve; the copies dup2 makes on 1 and 2 lack the
  // flag and stay open.
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0 || errFd < 0) {
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // Comes before execve, so a relative `binary` is looked up from workdir. _exit leaves the
    // stdio buffers copied from the parent unflushed; 126 and 127 show which step failed.
    if (::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
}

// A child can be waited for only once, so the status is kept. After that the system may reuse the
// pid, so no signal may be sent once status_ is set. An end by signal 9 is stored as 137.
std::optional<int> ServiceProcess::Reap(bool block) {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  const pid_t got = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (got == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

// Also collects the child if it has ended. The test is for a stored status, so exit status 0
// counts as ended too.
bool ServiceProcess::Running() {
  return pid_ > 0 && !Reap(false);
}

int ServiceProcess::WaitReady(std::chrono::milliseconds limit) {
  // The server writes "listening on <host>:<port>" once its listener is open, and the
  // runner prints the route list when the wiring is done: after both, requests are
  // served. Their appearance in a file cannot be awaited otherwise than by looking.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Running() && std::chrono::steady_clock::now() < end) {
    const std::string text = ReadFile(workdir_ + "/stdout");
    const auto at = text.find("listening on");
    if (at != std::string::npos && text.find("Registered routes:") != std::string::npos) {
      // The line may be only partly written, so the port is read once its newline is there. The
      // last colon precedes it: "listening on localhost:8080" gives 8080.
      const auto eol = text.find('\n', at);
      if (eol != std::string::npos) {
        const std::string line = text.substr(at, eol - at);
        return std::atoi(line.c_str() + line.rfind(':') + 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A child that ended earlier yields its stored status without a signal. After a forced kill the
// result is empty, though status_ then holds 137.
std::optional<int> ServiceProcess::Stop(std::chrono::milliseconds limit) {
  if (!Running()) return status_;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Reap(false)) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  Reap(true);
  return std::nullopt;
}

std::string ServiceProcess::Stderr() const {
  return ReadFile(workdir_ + "/stderr");
}

}  // namespace load
