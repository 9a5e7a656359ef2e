#pragma once
// One open connection of the server: its socket, its phase and the timer that watches
// the phase's time limit. Serving it is connection.cpp's.

#include "http/request_context.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace http {

struct LoopShare;

/// One open connection. It lives on one loop, whose thread alone touches it.
///
/// Its one timer watches the time limit of the current phase: Expect sets the time by
/// which the phase must end (or make progress), and the timer is only re-armed when that
/// time is earlier than the one it already waits for. A timer that fires early waits
/// again for the rest, so moving a deadline later (every read of a body) costs a store.
/// When the time has passed, the socket is closed: the pending read or write fails and
/// the connection ends.
struct Connection : std::enable_shared_from_this<Connection> {
  using Clock = std::chrono::steady_clock;
  enum Phase { kNew, kHead, kActive, kIdle };

  explicit Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), timer(socket.get_executor()), since(Clock::now()) {}

  /// The phase must end (or make progress) by `deadline`; Clock::time_point::max() for no
  /// limit. The timer is armed no later than `armBy`, which lets a phase with a long
  /// limit prepare for a shorter one that follows it.
  void Expect(Clock::time_point deadline, Clock::time_point armBy = Clock::time_point::max());
  /// As Expect, `limit` from now; a zero limit is none.
  void ExpectWithin(Clock::duration limit);
  /// As ExpectWithin, for a write to the client, where the client's progress is also the
  /// bytes it takes of those the kernel already holds for it: the socket's send queue
  /// shrinking moves the deadline to `limit` past the look that saw it (looks come every
  /// quarter of `limit`). The write's own completion alone would not do: the kernel wakes
  /// a waiting writer only once a good part of its send buffer is free again, which a
  /// client reading steadily but slowly may take far longer than `limit` to free. Any
  /// other Expect ends the looks. `now`: the clock's reading the limit starts from.
  void ExpectSendProgress(Clock::duration limit, Clock::time_point now = Clock::now());
  /// Sets the phase and the time it began.
  void Enter(Phase p, Clock::time_point at = Clock::now()) {
    phase = p;
    since = at;
  }
  /// Ends the watch: the timer's pending wait is cancelled.
  void StopWatching();

  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  Phase phase = kNew;
  Clock::time_point since;  // when the phase began (kNew: accepted)
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // what the timer waits for
  std::uint64_t id = 0;
  std::size_t slot = 0;       // the metrics slot of the loop it is served on
  LoopShare* loop = nullptr;  // the loop it lives on
  std::string answerHead;     // reused by every answer, so its storage is allocated once
  /// The current request's id, echoed on its answer (X-Request-Id).
  std::string requestId;
  /// The identifying fields of the request being served are kept here between requests,
  /// so that their storage is reused (see ServeRequests).
  RequestContext::LogFields idFields;
  /// The status and bytes of the current request's answer once fully written; status 0
  /// while none was.
  int answeredStatus = 0;
  std::uint64_t answeredBytes = 0;
  /// Counts the client watches begun and ended on it (see ClientWatch).
  std::uint64_t watchTurn = 0;

 private:
  void Arm(Clock::time_point at);
  // Called by the timer while a write is watched: notes whether the send queue shrank.
  void LookAtSendQueue(Clock::time_point now);

  Clock::duration sendLimit_{};  // zero: no write is watched
  Clock::time_point nextLook_ = Clock::time_point::max();
  int sendQueued_ = -1;  // at the last look; -1 before the first one of a write
};

}  // namespace http
