#include "core/context.hpp"

#include <boost/asio/recycling_allocator.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
  // What runs at the cancellation, in the order it was registered: a callback, or a
  // child context to end. A context is made and subscribed to at every statement, so
  // the first few are held in place, and a child is kept as itself rather than as a
  // callback (which would need an allocation to hold its weak pointer).
  struct Registration {
    std::uint64_t id = 0;
    std::function<void()> fn;
    std::weak_ptr<State> child;
  };
  boost::container::small_vector<Registration, 2> registrations;
  std::uint64_t nextId = 0;
  Subscription parentSubscription;  // this state's registration with its parent

  std::unique_lock<std::mutex> Lock() {
    return loop ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(mu);
  }

  void CancelNow() {
    boost::container::small_vector<Registration, 2> toRun;
    {
      auto lock = Lock();
      if (canceled.load(std::memory_order_relaxed)) return;
      canceled.store(true, std::memory_order_release);
      toRun.swap(registrations);
    }
    if (!loop) cv.notify_all();
    for (auto& r : toRun) {
      if (r.fn) {
        r.fn();
      } else if (auto c = r.child.lock()) {
        Cancel(c);
      }
    }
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

  // Registers `r` (taking it) unless already cancelled; its id, or nothing when
  // cancelled (`r` is then left as it was).
  std::optional<std::uint64_t> Register(Registration& r) {
    auto lock = Lock();
    if (canceled.load(std::memory_order_relaxed)) return std::nullopt;
    r.id = nextId++;
    registrations.push_back(std::move(r));
    return registrations.back().id;
  }

  void Deregister(std::uint64_t id) {
    auto lock = Lock();
    auto it = std::find_if(registrations.begin(), registrations.end(),
                           [id](const Registration& r) { return r.id == id; });
    if (it != registrations.end()) registrations.erase(it);
  }
};

Context::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (auto state = state_.lock()) state->Deregister(id_);
}

Context::Context() = default;

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::shared_ptr<const Context::Loop> loop) {
  // Made for every statement's deadline: from the event loop's recycled blocks, which
  // any thread may hand back, rather than from malloc each time.
  auto child =
      std::allocate_shared<Context::State>(boost::asio::recycling_allocator<Context::State>());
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
    State::Registration link{0, nullptr, child};
    if (auto id = state_->Register(link)) {
      child->parentSubscription.state_ = state_;
      child->parentSubscription.id_ = *id;
    } else {
      State::Cancel(child);  // the parent has ended already
    }
  }
  return Context(std::move(child));
}

bool Context::OnLoop() const {
  return state_ && state_->loop;
}

bool Context::OnThisLoop() const {
  return state_ && state_->loop && state_->loop->InThisThread();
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
  State::Registration registration{0, std::move(fn), {}};
  if (auto id = state_->Register(registration)) {
    sub.state_ = state_;
    sub.id_ = *id;
    return sub;
  }
  registration.fn();  // already cancelled
  return sub;
}

}  // namespace core
