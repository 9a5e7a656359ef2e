#pragma once
// The service under load as a child process: started with a complete environment of our
// choosing, its output written to files (a pipe nobody reads during a minute of load
// would stall it), stopped with SIGTERM as in production.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

namespace load {

class ServiceProcess {
 public:
  /// Starts `binary` in `workdir` with exactly `env`; its output goes to workdir/stdout
  /// and workdir/stderr.
  ServiceProcess(const std::string& binary, const std::string& workdir,
                 const std::map<std::string, std::string>& env);
  /// Kills the child if it still runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }
  /// The port it announced once its routes are registered; 0 when it did not within
  /// `limit` or ended.
  int WaitReady(std::chrono::milliseconds limit);
  bool Running();
  /// SIGTERM, then the exit status (128 + signal when a signal ended it); nothing when
  /// it still runs after `limit` (it is then killed).
  std::optional<int> Stop(std::chrono::milliseconds limit);
  std::string Stderr() const;

 private:
  std::optional<int> Reap(bool block);

  pid_t pid_ = -1;
  std::string workdir_;
  std::optional<int> status_;
};

}  // namespace load
