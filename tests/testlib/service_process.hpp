#pragma once
// The built service as a child process, for the tests and benchmarks that run it whole:
// started in a working directory of its own (so no .env of the checkout is read) with
// exactly the environment it is given, found ready by what it prints, and stopped with
// SIGTERM as in production.

#include "testlib/process.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace testlib {

struct ServiceProcessOptions {
  /// The complete environment (the sanitizers' settings are added, see ProcessOptions).
  /// CLIENT_HTTP_URL may name port 0: the port it got is read from its notice.
  std::map<std::string, std::string> env;
  /// The binary; when empty, the one QUIZ_TEST_SERVICE_BINARY names (the package test
  /// runs the installed one so), else this build's service.
  std::string binary;
  /// The working directory; when empty, a fresh one, removed with the object.
  std::string workdir;
  /// Standard output and error into workdir/stdout and workdir/stderr instead of pipes,
  /// for a service that logs much while nobody reads (as under load).
  bool outputToFiles = false;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceProcessOptions options);
  /// Kills the service if it still runs; removes a working directory it made.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  /// Waits until the server has written its notice (once its listener is open) and the
  /// runner the route list (once the wiring is done): after both, requests are served.
  /// False when either did not come within `limit`.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(15));
  /// The port it listens on, known once WaitReady saw the notice; 0 before.
  int Port() const { return port_; }
  /// SIGTERM, then the exit status (128 + the signal's number when a signal ended it);
  /// nothing when it still ran after `limit` (it is then killed).
  std::optional<int> Stop(std::chrono::milliseconds limit);

  Process& Proc() { return *proc_; }
  const std::string& WorkDir() const { return workdir_; }

 private:
  std::string workdir_;
  bool ownsDir_ = false;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace testlib
