#pragma once
// A child process for the integration tests: the built binary started with a chosen
// environment and working directory, its standard output and error captured while it
// runs, signals sent to it, and its end awaited with a time limit.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testlib {

struct ProcessOptions {
  std::string binary;
  std::vector<std::string> args;
  /// The complete environment of the child. Nothing is inherited but the sanitizers'
  /// settings (ASAN_OPTIONS and its kin), which a sanitized build of the binary needs to
  /// report the way its tests do; an entry here overrides them.
  std::map<std::string, std::string> env;
  /// The child's working directory; the test's own when empty.
  std::string workdir;
};

class Process {
 public:
  /// Starts the child; fails the calling test (ADD_FAILURE) when it cannot be started.
  explicit Process(const ProcessOptions& options);
  /// Kills the child if it still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;

  /// The exit status, or 128 + the signal's number when a signal ended the child, or
  /// nothing when it still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  /// Everything read so far from standard output / standard error.
  std::string Stdout();
  std::string Stderr();

  /// Waits until standard output (or error) contains `text`; false after `limit` or once
  /// the child has closed that stream without writing it.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit);

 private:
  bool WaitFor(int stream, const std::string& text, std::chrono::milliseconds limit);
  void Pump(std::chrono::milliseconds limit);  // reads what is available, up to `limit`

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // stdout, stderr read ends
  std::string out_[2];
  std::optional<int> status_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

/// A socket connected to 127.0.0.1:`port` (the caller closes it), or -1.
int ConnectLoopback(int port);

/// Whether something accepts connections on 127.0.0.1:`port`.
bool IsListening(int port);

/// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace testlib
