#include "core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace core {

struct Context::State {
  // A loop context's fields are touched by its loop's thread alone: `mu` is never taken
  // for it. `canceled` is atomic so that Done and Err may be asked from anywhere.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> canceled{false};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<const Loop> loop;  // set for a loop context
  std::shared_ptr<State> parent;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 0;
  Subscription parentSubscription;  // this state's registration with its parent

  std::unique_lock<std::mutex> Lock() {
    return loop ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(mu);
  }

  void CancelNow() {
    std::map<std::uint64_t, std::function<void()>> toRun;
    {
      auto lock = Lock();
      if (canceled.load(std::memory_order_relaxed)) return;
      canceled.store(true, std::memory_order_release);
      toRun.swap(callbacks);
    }
    if (!loop) cv.notify_all();
    for (auto& [id, fn] : toRun) fn();
  }

  // Cancels from any thread: a loop context from another thread is cancelled on its loop.
  static void Cancel(const std::shared_ptr<State>& state) {
    if (state->loop && !state->loop->InThisThread()) {
      if (state->canceled.load(std::memory_order_acquire)) return;
      state->loop->Post([state] { state->CancelNow(); });
      return;
    }
    state->CancelNow();
  }
};

struct Context::Subscription::Impl {
  std::weak_ptr<State> state;
  std::uint64_t id;
};

Context::Subscription::Subscription(Subscription&&) noexcept = default;

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!impl_) return;
  if (auto state = impl_->state.lock()) {
    auto lock = state->Lock();
    state->callbacks.erase(impl_->id);
  }
}

Context::Context() = default;

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::shared_ptr<const Context::Loop> loop) {
  auto child = std::make_shared<Context::State>();
  child->loop = std::move(loop);
  child->parent = parent;
  return child;
}

}  // namespace

Context Context::WithCancel() const {
  return WithCancelOn(state_ ? state_->loop : nullptr);
}

Context Context::WithCancelOn(std::shared_ptr<const Loop> loop) const {
  auto child = NewChild(state_, std::move(loop));
  if (state_) {
    child->deadline = state_->deadline;
    std::weak_ptr<State> weak = child;
    child->parentSubscription = OnCancel([weak] {
      if (auto c = weak.lock()) State::Cancel(c);
    });
  }
  return Context(std::move(child));
}

bool Context::OnLoop() const {
  return state_ && state_->loop;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  auto& d = child.state_->deadline;
  if (!d || deadline < *d) d = deadline;
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_) State::Cancel(state_);
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  if (state_->canceled.load(std::memory_order_acquire)) return Error::Canceled();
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

Context::Subscription Context::OnCancel(std::function<void()> fn) const {
  Subscription sub;
  if (!state_) return sub;
  {
    auto lock = state_->Lock();
    if (!state_->canceled.load(std::memory_order_relaxed)) {
      const auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      sub.impl_ = std::make_unique<Subscription::Impl>(Subscription::Impl{state_, id});
      return sub;
    }
  }
  fn();
  return sub;
}

}  // namespace core
