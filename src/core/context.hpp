#pragma once
// Context: the cancellation and deadline of one piece of work (a request, the run of
// the service, a shutdown), passed explicitly to every operation that may wait.
//
// Contexts form a tree: a child ends when its parent ends, when its own deadline
// passes, or when it is cancelled; cancelling a child never touches the parent.
// A Context is a cheap handle to shared state.
//
// Two flavours. A shared context (Background and its descendants made with WithCancel,
// WithDeadline, WithTimeout) may be used from any thread and takes a lock to do so. A
// loop context (made with WithCancelOn, and every descendant of one) belongs to one
// event loop: it is created, subscribed to, awaited and dropped only on that loop's
// thread, and takes no lock. Done, Err, Deadline and Cancel are safe on it from any
// thread; a Cancel from another thread runs on the loop, a little later.

#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// The background context: never cancelled, no deadline.
  Context();
  static Context Background() { return Context(); }

  /// The thread that a loop context belongs to.
  class Loop {
   public:
    virtual ~Loop() = default;
    virtual bool InThisThread() const = 0;
    /// Runs `fn` on the loop's thread, later.
    virtual void Post(std::function<void()> fn) const = 0;
  };

  /// A child that can be cancelled with Cancel(). A loop context's child belongs to the
  /// same loop.
  Context WithCancel() const;
  /// A child that belongs to `loop` (see the header comment). Call it on any thread; the
  /// child's subscription to a shared parent is the one lock it ever takes.
  Context WithCancelOn(std::shared_ptr<const Loop> loop) const;
  /// True for a loop context.
  bool OnLoop() const;
  /// True for a loop context of the calling thread's loop: its OnCancel callbacks then
  /// run on this thread, never beside the caller.
  bool OnThisLoop() const;
  /// A child that also ends at `deadline` (or its parent's, whichever is earlier).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  /// Ends this context and its descendants with the cancellation failure. Calling it
  /// again, or on a context that has already ended, has no effect. A no-op on the
  /// background context.
  void Cancel() const;

  /// True once the context was cancelled or its deadline has passed.
  bool Done() const { return Err().has_value(); }
  /// Why the context ended (kCanceled or kDeadlineExceeded), or nothing while live.
  std::optional<Error> Err() const;
  /// The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;

  /// Blocks the calling thread until the context ends. For the main thread only, on a
  /// shared context; never call it from an I/O thread.
  void Wait() const;

  struct State;

  /// Keeps a callback registered while it lives; destroying it deregisters the
  /// callback. The callback may still be running on another thread while the
  /// subscription is destroyed, so it must own what it touches.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class Context;
    // Held in place rather than behind a pointer of its own: a statement subscribes at
    // every run, and each allocation saved there counts.
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  /// Runs `fn` once when the context is cancelled (directly or through an ancestor),
  /// on the cancelling thread (on the loop's, for a loop context); at once, on this
  /// thread, if it already was. Deadlines
  /// do not trigger it: whoever waits must also watch Deadline().
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace core
