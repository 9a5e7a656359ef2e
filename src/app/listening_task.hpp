#pragma once
// The listening task: a thread of its own that runs the server's Start, which blocks
// while the server serves. When Start fails it logs and ends the run context, so the
// runner's orderly stop begins as after a stop signal.

#include "core/context.hpp"
#include "core/error.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace http {
class Server;
}
namespace support {
class Logger;
}

namespace app {

class ListeningTask {
 public:
  ListeningTask(std::shared_ptr<http::Server> server, std::string addr,
                std::shared_ptr<support::Logger> logger, core::Context run);
  /// If Start is still serving (a fault unwound the runner before its shutdown), the
  /// server is stopped without waiting for requests, then the thread is joined.
  ~ListeningTask();
  ListeningTask(const ListeningTask&) = delete;
  ListeningTask& operator=(const ListeningTask&) = delete;

  /// Waits up to `limit` for Start to return and joins the thread. False when it is still
  /// running; the thread is then left detached (it keeps the server alive itself).
  bool Join(std::chrono::milliseconds limit);
  /// Start's failure, once it has returned one.
  std::optional<core::Error> Failure() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::optional<core::Error> failure;
  };
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

}  // namespace app
