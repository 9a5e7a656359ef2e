#pragma once
// OneShotEvent: one event that one coroutine waits for. Include from .cpp files only:
// it pulls in Asio.
//
// The first firing wins and is kept if nobody waits yet; later firings are ignored.
// The waiter is resumed with defer on its own executor: when the firing runs on an
// event-loop thread, the waiter runs on that same thread once the current handler
// ends, rather than waking a sleeping thread for it.
//
// LoopEvent is for an event fired and awaited on one event loop: it takes no lock. Use
// it for everything that stays on a loop (a loop context's cancellation, a task group's
// end). SharedEvent may be fired from any thread (a shared context's cancellation, a
// connection handed back by a borrower on another loop).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>

namespace core {

/// The lock of an event that never leaves its loop.
struct NoLock {
  void lock() {}
  void unlock() {}
};

template <class Lock>
class BasicOneShotEvent {
 public:
  BasicOneShotEvent() = default;
  BasicOneShotEvent(const BasicOneShotEvent&) = delete;
  BasicOneShotEvent& operator=(const BasicOneShotEvent&) = delete;

  void Fire(boost::system::error_code ec = {}) {
    std::unique_ptr<Waiting> waiting;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      ec_ = ec;
      waiting = std::move(waiting_);
    }
    if (waiting) Complete(std::move(waiting), ec);
  }

  /// Completes with the firing's code on the awaiting operation's executor. Supports
  /// per-operation cancellation, which fires the event with operation_aborted. One
  /// waiter at a time; the event must outlive the wait.
  template <class Token>
  auto AsyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto waiting = std::make_unique<WaitingFor<decltype(handler)>>(std::move(handler));
          std::unique_lock lock(mu_);
          if (fired_) {
            const auto ec = ec_;
            lock.unlock();
            Complete(std::move(waiting), ec);
            return;
          }
          if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type) {
              Fire(boost::system::error_code(boost::asio::error::operation_aborted));
            });
          }
          waiting_ = std::move(waiting);
        },
        token);
  }

 private:
  // The awaiting operation's handler, type-erased, with its executor (tracked, so that
  // the event loop keeps running while nothing else is pending for it).
  struct Waiting {
    explicit Waiting(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    virtual ~Waiting() = default;
    virtual void Invoke(boost::system::error_code ec) = 0;
    boost::asio::any_io_executor executor;
  };
  template <class Handler>
  struct WaitingFor final : Waiting {
    explicit WaitingFor(Handler h)
        : Waiting(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                      boost::asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    void Invoke(boost::system::error_code ec) override {
      // On the waiter's executor now, where its cancellation slot may be touched.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    }
    Handler handler;
  };

  static void Complete(std::unique_ptr<Waiting> waiting, boost::system::error_code ec) {
    auto executor = waiting->executor;
    boost::asio::defer(executor, [waiting = std::move(waiting), ec] { waiting->Invoke(ec); });
  }

  Lock mu_;
  bool fired_ = false;
  boost::system::error_code ec_;
  std::unique_ptr<Waiting> waiting_;
};

using LoopEvent = BasicOneShotEvent<NoLock>;
using SharedEvent = BasicOneShotEvent<std::mutex>;

}  // namespace core
