#pragma once
// Readiness and stop notices to the service manager (systemd's Type=notify): one
// datagram per state change to the unix socket named by NOTIFY_SOCKET. Without that
// variable nothing is sent. The protocol is a single datagram, so it is spoken here
// directly rather than through libsystemd, which would be a run-time dependency for it.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace app {

class ServiceManager {
 public:
  /// Talks to the socket in NOTIFY_SOCKET; silent when it is unset or empty.
  static ServiceManager FromEnvironment();
  /// `socketPath`: a file-system path, or "@name" for the abstract namespace; empty
  /// sends nothing.
  explicit ServiceManager(std::string socketPath) : path_(std::move(socketPath)) {}

  bool Enabled() const { return !path_.empty(); }
  /// Sends `state` ("READY=1", "STOPPING=1") as one datagram. Never blocks: a socket
  /// whose queue is full, or that is not there, is a failure the caller may log and
  /// otherwise ignore. Ok without sending anything when not enabled.
  core::Status Notify(std::string_view state) const;

 private:
  std::string path_;
};

}  // namespace app
