/*
 * Contexts form a tree in which cancellation flows from parent to child through the same callback
 * list that OnCancel offers to callers. A child keeps its parent's state alive, while the parent
 * reaches the child only through a weak pointer. Deadlines are copied down at creation and
 * compared with the clock in Err and Wait; their passing neither sets the canceled flag nor runs
 * callbacks. A null state is the background context, which cannot be canceled.
 */
#include "core/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 0;
  Subscription parent_subscription;  // this state's registration with its parent

  // Only the first call does anything. Callbacks run in registration order after the mutex is
  // released, because one that drops a Subscription of this state would lock it again.
  void CancelNow() {
    std::map<std::uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      to_run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : to_run) fn();
  }
};

struct Context::Subscription::Impl {
  std::weak_ptr<State> state;
  std::uint64_t id;
};

Context::Subscription::Subscription(Subscription&&) noexcept = default;

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old registration moves into a local, whose destructor unregisters it at the end of the
    // block.
    Subscription old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!impl_) return;
  if (auto state = impl_->state.lock()) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(impl_->id);
  }
}

Context::Context() = default;

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  if (state_) {
    child->deadline = state_->deadline;
    std::weak_ptr<State> weak = child;
    // A strong pointer here would form a cycle, since the child already owns its parent. If the
    // parent is already canceled, this runs at once and the child starts out canceled.
    child->parent_subscription = OnCancel([weak] {
      if (auto c = weak.lock()) c->CancelNow();
    });
  }
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  auto& d = child.state_->deadline;
  // A child can only shorten the inherited deadline: with 5 s left on the parent, asking for 10 s
  // keeps 5 s.
  if (!d || deadline < *d) d = deadline;
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_) state_->CancelNow();
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mu);
    // Cancellation is tested first, so it wins when the deadline has passed too.
    if (state_->canceled) return Error::Canceled();
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::DeadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // The background context never ends.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(state_->mu);
  while (!state_->canceled) {
    if (state_->deadline) {
      if (state_->cv.wait_until(lock, *state_->deadline) == std::cv_status::timeout &&
          Clock::now() >= *state_->deadline)
        return;
    } else {
      state_->cv.wait(lock);
    }
  }
}

// The check and the insertion share one lock, so a concurrent cancel cannot fall between them.
// When already canceled, fn runs on the calling thread before this returns.
Context::Subscription Context::OnCancel(std::function<void()> fn) const {
  Subscription sub;
  if (!state_) return sub;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->canceled) {
      const auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      sub.impl_ = std::make_unique<Subscription::Impl>(Subscription::Impl{state_, id});
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace core
