#pragma once
// A loopback HTTP proxy between the client and the test store that injects faults
// request by request: it passes a request through, answers it itself, drops the
// connection half-way through the body, or never answers. It takes origin-form
// requests (as a stand-in for the store) and absolute-form ones (as a forward proxy).

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace storage_test {

struct SeenRequest {
  std::string method;
  std::string target;  // origin form
  bool absoluteForm = false;
  std::string authorization;  // the Authorization field's value, if any
};

struct Action {
  enum Kind { kPass, kAnswer, kDropMidBody, kHang } kind = kPass;
  int status = 0;    // for kAnswer
  std::string body;  // for kAnswer
  static Action Pass() { return {}; }
  static Action Answer(int status, std::string body) { return {kAnswer, status, std::move(body)}; }
  static Action DropMidBody() { return {kDropMidBody, 0, {}}; }
  static Action Hang() { return {kHang, 0, {}}; }
  /// An S3 error document with that code and message.
  static Action Error(int status, const std::string& code, const std::string& message);
};

class FaultProxy {
 public:
  using Plan = std::function<Action(const SeenRequest&)>;
  /// Forwards to the store at `upstream` ("host:port"); `plan` decides each request.
  FaultProxy(std::string upstream, Plan plan);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  /// "127.0.0.1:port"
  std::string Endpoint() const;
  std::vector<SeenRequest> Requests();

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string upstreamHost_;
  int upstreamPort_ = 0;
  Plan plan_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::set<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace storage_test
