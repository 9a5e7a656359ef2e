/*
 * Launches the service binary as a child and ends it again. The constructor settles directory and
 * binary before starting the process; WaitReady must succeed before the port is of use.
 */
#include "testlib/service_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

namespace testlib {

ServiceProcess::ServiceProcess(ServiceProcessOptions options) : workdir_(options.workdir) {
  if (workdir_.empty()) {
    char tmpl[] = "/tmp/quiz-assets-service.XXXXXX";
    workdir_ = ::mkdtemp(tmpl);
    ownsDir_ = true;
  }
  ProcessOptions p;
  p.binary = options.binary;
  if (p.binary.empty()) {
    const char* other = std::getenv("QUIZ_TEST_SERVICE_BINARY");
    p.binary = other && *other ? other : QUIZ_ASSETS_BINARY;
  }
  p.env = std::move(options.env);
  p.workdir = workdir_;
  if (options.outputToFiles) p.outputDir = workdir_;
  proc_ = std::make_unique<Process>(p);
}

ServiceProcess::~ServiceProcess() {
  // The child is killed and reaped first, so it cannot write into the directory while that is
  // being removed.
  proc_.reset();
  std::error_code ec;
  if (ownsDir_) std::filesystem::remove_all(workdir_, ec);
}

bool ServiceProcess::WaitReady(std::chrono::milliseconds limit) {
  port_ = WaitForAnnouncedPort(*proc_, "listening on", limit);
  // Each of the two waits gets the full limit, so together they can take nearly twice as long.
  return port_ != 0 && proc_->WaitForStdout("Registered routes:\n", limit);
}

std::optional<int> ServiceProcess::Stop(std::chrono::milliseconds limit) {
  proc_->Signal(SIGTERM);
  if (auto status = proc_->Wait(limit)) return status;
  proc_->Signal(SIGKILL);
  // Reaps the killed child; its status is dropped, as an empty result means SIGTERM was not
  // enough.
  proc_->Wait(std::chrono::seconds(10));
  return std::nullopt;
}

}  // namespace testlib
