#pragma once
// SocketWatch: a connection's socket on the event loop's own reactor, for waits that read
// as they wake. Include from .cpp files only: it pulls in Asio's reactor.
//
// Asio's wait on a descriptor (async_wait) re-arms the descriptor in epoll (a system call)
// at every wait, as it cannot know whether the socket became ready before the wait began.
// A read, by contrast, may be tried first and then left queued without one: here the
// reading is the caller's (`Step`, which libpq's reading of its socket is), run by the
// reactor when the socket may have data and, once, when a wait starts. A step that read
// the socket empty says so, and the next wait goes straight to the queue; every new
// arrival of data wakes it, as epoll reports each one.
//
// The watched descriptor is a duplicate of the caller's socket and owned here. Everything
// runs on the thread of the io_context the watch was made on; the watch must be destroyed
// before it.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>

#include <system_error>

namespace quiz_store::pg {

class SocketWatch {
 public:
  /// What a step found.
  enum class Step {
    kMore,      // nothing left to read now: wait for the socket
    kReadAll,   // what was awaited arrived, and the socket was read empty
    kReadSome,  // what was awaited arrived, or reading failed; the socket may hold more
  };
  /// Reads what the socket holds. `first` is true for the look a wait takes as it starts,
  /// when nothing says that data arrived: a step should then find out cheaply.
  using StepFn = Step (*)(void* arg, bool first);

  /// Watches a duplicate of `fd` on `ctx`'s reactor; Ok() tells whether it could.
  SocketWatch(boost::asio::execution_context& ctx, int fd);
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  ~SocketWatch();

  bool Ok() const { return fd_ >= 0; }

  /// Completes once `step(arg, ...)` has returned kReadAll or kReadSome, or with
  /// operation_aborted after Cancel or the operation's own cancellation.
  template <class Executor, class Token>
  auto AsyncRead(const Executor& ex, StepFn step, void* arg, Token&& token);
  /// Completes once the socket may be written.
  template <class Executor, class Token>
  auto AsyncWritable(const Executor& ex, Token&& token);
  /// Ends the pending waits with operation_aborted.
  void Cancel();

 private:
  using Reactor = boost::asio::detail::reactor;

  template <class Handler, class Executor>
  class Op;
  class OpCancellation;

  template <class Handler, class Executor>
  void Start(int opType, StepFn step, void* arg, Handler& handler, const Executor& ex);

  Reactor& reactor_;
  Reactor::per_descriptor_data data_ = nullptr;
  int fd_ = -1;
};

// The reactor operation: runs the step as the reactor asks it to perform.
template <class Handler, class Executor>
class SocketWatch::Op : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(StepFn step, void* arg, Handler& handler, const Executor& ex)
      : reactor_op(boost::system::error_code(), &Op::DoPerform, &Op::DoComplete),
        step_(step),
        arg_(arg),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

 private:
  static status DoPerform(reactor_op* base) {
    auto* o = static_cast<Op*>(base);
    if (!o->step_) return done;  // a plain wait for writability
    switch (o->step_(o->arg_, o->starting_)) {
      case Step::kMore:
        return not_done;
      case Step::kReadAll:
        return done_and_exhausted;
      case Step::kReadSome:
        break;
    }
    return done;
  }

  static void DoComplete(void* owner, boost::asio::detail::operation* base,
                         const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<Op*>(base);
    ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
    boost::asio::detail::handler_work<Handler, Executor> w(std::move(o->work_));
    // The handler leaves the operation's memory before it is freed, and runs after.
    boost::asio::detail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = boost::asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) w.complete(handler, handler.handler_);
  }

  friend class SocketWatch;
  StepFn step_;
  void* arg_;
  bool starting_ = true;  // while the reactor takes the wait: its perform then is the look
  Handler handler_;
  boost::asio::detail::handler_work<Handler, Executor> work_;
};

// Per-operation cancellation: takes the operation off the reactor's queue.
class SocketWatch::OpCancellation {
 public:
  OpCancellation(Reactor& reactor, Reactor::per_descriptor_data& data, int fd, int opType)
      : reactor_(&reactor), data_(&data), fd_(fd), opType_(opType) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type &
           (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
      reactor_->cancel_ops_by_key(fd_, *data_, opType_, this);
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int fd_;
  int opType_;
};

template <class Handler, class Executor>
void SocketWatch::Start(int opType, StepFn step, void* arg, Handler& handler, const Executor& ex) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  using O = Op<Handler, Executor>;
  typename O::ptr p = {boost::asio::detail::addressof(handler), O::ptr::allocate(handler), nullptr};
  p.p = new (p.v) O(step, arg, handler, ex);
  if (fd_ < 0) {
    p.p->ec_ = boost::asio::error::bad_descriptor;
    reactor_.post_immediate_completion(p.p, false);
    p.v = nullptr;
    p.p = nullptr;
    return;
  }
  if (slot.is_connected())
    p.p->cancellation_key_ = &slot.template emplace<OpCancellation>(reactor_, data_, fd_, opType);
  // A read is looked at first (the step decides how), and then queued without touching
  // epoll; a wait for writability is a plain wait. Whether queued or already done, the
  // operation is not run before this thread returns to the loop (one thread runs it).
  O* op = p.p;
  reactor_.start_op(opType, fd_, data_, op, false, /*allow_speculative=*/step != nullptr);
  p.v = nullptr;
  p.p = nullptr;
  op->starting_ = false;
}

template <class Executor, class Token>
auto SocketWatch::AsyncRead(const Executor& ex, StepFn step, void* arg, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [this, step, arg, ex](auto handler) { Start(Reactor::read_op, step, arg, handler, ex); },
      token);
}

template <class Executor, class Token>
auto SocketWatch::AsyncWritable(const Executor& ex, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [this, ex](auto handler) { Start(Reactor::write_op, nullptr, nullptr, handler, ex); }, token);
}

}  // namespace quiz_store::pg
