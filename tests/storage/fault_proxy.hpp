#pragma once
// A loopback HTTP proxy between the client and the test store that injects faults
// request by request: it passes a request through, answers it itself, drops the
// connection half-way through the body, or never answers. It takes origin-form
// requests (as a stand-in for the store) and absolute-form ones (as a forward proxy).
// A client that resets its connection mid-body has the store's connection reset too.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace storage_test {

/// How the client's side of a request's body ended.
enum class BodyEnd {
  kWhole,          // every byte arrived
  kClosedInOrder,  // the connection ended in order before the body's end
  kReset,          // the connection was reset before the body's end
};

struct SeenRequest {
  std::string method;
  std::string target;  // origin form
  bool absoluteForm = false;
  std::string authorization;          // the Authorization field's value, if any
  std::string head;                   // the request line and fields as they arrived
  int connection = 0;                 // which accepted connection carried it, from 1
  BodyEnd bodyEnd = BodyEnd::kWhole;  // as far as the proxy read it
};

struct Action {
  enum Kind { kPass, kAnswer, kDropMidBody, kHang, kStallMidBody, kCorruptBody } kind = kPass;
  int status = 0;                      // for kAnswer
  std::string body;                    // for kAnswer
  std::chrono::milliseconds pause{0};  // for kStallMidBody
  std::size_t corruptAt = 0;           // for kCorruptBody: the body byte changed, from 0
  static Action Pass() { return {}; }
  static Action Answer(int status, std::string body) { return {kAnswer, status, std::move(body)}; }
  static Action DropMidBody() { return {kDropMidBody, 0, {}}; }
  static Action Hang() { return {kHang, 0, {}}; }
  /// Reads the first 64 KiB of the body, then nothing for `pause` (the client's writes
  /// stall once the socket buffers are full), then the rest, as far as it comes, noting
  /// how it ended; never answers.
  static Action StallMidBody(std::chrono::milliseconds pause) {
    return {kStallMidBody, 0, {}, pause};
  }
  /// Passed through with the body's byte at `at` (if it has one) changed on its way.
  static Action CorruptBody(std::size_t at) { return {kCorruptBody, 0, {}, {}, at}; }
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
  /// Connections accepted so far.
  int Accepted();
  /// Client connections not yet closed on both sides.
  std::size_t OpenConnections();
  /// Closes the sending side of every connection that waits for its next request, as a
  /// store ends idle keep-alive connections; each is released once its client closes
  /// its own side. Returns how many there were.
  int CloseIdle();

 private:
  void AcceptLoop();
  void Serve(int fd, int serial);

  std::string upstreamHost_;
  int upstreamPort_ = 0;
  Plan plan_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::set<int> clients_;
  std::set<int> idle_;  // clients waiting for their next request
  int accepted_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace storage_test
