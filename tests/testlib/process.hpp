#pragma once
// A child process for the integration tests: the built binary started with a chosen
// environment and working directory, its standard output and error captured while it
// runs, signals sent to it, and its end awaited with a time limit. Every wait returns as
// soon as the child writes or ends (its output pipes and a pidfd are polled together).

#include <chrono>
#include <functional>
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
  /// When set, standard output and error go to the files `outputDir`/stdout and
  /// `outputDir`/stderr instead of pipes: for a child that writes much while nobody
  /// reads (a full pipe would stall it). They are read back the same way.
  std::string outputDir;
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
  /// Whether the child still runs.
  bool Running();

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

  /// The first complete line of standard output that contains `text` (without its line
  /// feed), once the child has written it; nothing after `limit` or at the end of output.
  std::optional<std::string> WaitForStdoutLine(const std::string& text,
                                               std::chrono::milliseconds limit);

 private:
  bool WaitFor(int stream, const std::function<bool()>& found, std::chrono::milliseconds limit);
  void Pump(std::chrono::milliseconds limit);  // reads what is available, up to `limit`
  void PumpFiles(std::chrono::milliseconds limit);  // the same with output to files
  void Reap(int options);                      // sets status_ once the child has ended

  pid_t pid_ = -1;
  int pidfd_ = -1;         // readable once the child has ended
  int fds_[2] = {-1, -1};  // stdout, stderr read ends (of the pipes or the files)
  bool toFiles_ = false;
  std::string out_[2];
  std::optional<int> status_;
};

/// The port a child announced on standard output: the number after the last ":" of the
/// first line containing `marker` (for the service, "listening on"); 0 when no such line
/// came within `limit`. Servers in tests listen on port 0 and are found this way, so no
/// port can be taken by someone else between choosing and binding it.
int WaitForAnnouncedPort(Process& process, const std::string& marker,
                         std::chrono::milliseconds limit);

/// A port on 127.0.0.1 held bound but not listening: connections to it are refused, and
/// no other process can take it while this lives. For tests of peers that are down.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// A port on 127.0.0.1 free at the moment of asking, for a peer that cannot be told to
/// listen on port 0 (PostgreSQL, Prometheus). Someone may take it before the peer binds
/// it, so a start that finds it taken must be retried with another.
int UnusedLoopbackPort();

/// Whether some socket listens on 127.0.0.1:`port` (or on any address at that port),
/// read from /proc/net/tcp, so that asking opens no connection the server must handle.
bool HasLoopbackListener(int port);

/// A socket connected to 127.0.0.1:`port` (the caller closes it), or -1.
int ConnectLoopback(int port);

/// The first executable `name` in the directories of PATH (an empty entry meaning the
/// working directory), or "" when there is none.
std::string FindOnPath(const std::string& name);

/// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace testlib
