#pragma once
// A loopback listener that speaks just enough of PostgreSQL's start-up to log a client
// in (AuthenticationOk, ReadyForQuery), then never answers a statement.

#include <atomic>
#include <thread>

namespace quiz_store_test {

class StallingServer {
 public:
  StallingServer();
  ~StallingServer();
  int Port() const { return port_; }

 private:
  void Serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quiz_store_test
