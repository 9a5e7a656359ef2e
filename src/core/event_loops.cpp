#include "core/event_loops.hpp"

#include "core/this_thread_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace core {
namespace {

void ToStderr(std::string_view line) {
  const std::string out = std::string(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void RunLoop(boost::asio::io_context& io, std::size_t index, const EventLoops::Report& report) {
  ThisThreadLoop::Get() = ThisThreadLoop{&io, index};
  // A handler that throws must not take the process down with it: the failure is
  // reported and the thread goes back to serving.
  while (true) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      report(std::string("io thread: uncaught exception: ") + e.what());
    } catch (...) {
      report("io thread: uncaught exception");
    }
  }
  ThisThreadLoop::Get() = ThisThreadLoop{};
}

}  // namespace

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One thread runs each loop, so the scheduler is told to expect one.
struct EventLoops::Loop : boost::asio::io_context {
  Loop() : boost::asio::io_context(1) {}
  using boost::asio::io_context::shutdown;
};

struct EventLoops::Guard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

EventLoops::EventLoops(unsigned n, Report report)
    : report_(report ? std::move(report) : Report(ToStderr)) {
  if (n == 0) n = UsableCpus();
  std::vector<boost::asio::io_context*> loops;
  for (unsigned i = 0; i < n; ++i) {
    auto& loop = *owned_.emplace_back(std::make_unique<Loop>());
    // Its reactor's descriptors are made with the first timer or socket: made here, the
    // process's descriptors do not grow as the loops get their first connections.
    boost::asio::steady_timer warm(loop);
    guards_.push_back(std::make_unique<Guard>(Guard{boost::asio::make_work_guard(loop)}));
    loops.push_back(&loop);
  }
  loops_ = core::Loops(std::move(loops));
  threads_.reserve(n);
  for (std::size_t i = 0; i < owned_.size(); ++i)
    threads_.emplace_back([this, io = owned_[i].get(), i] { RunLoop(*io, i, report_); });
}

EventLoops::~EventLoops() {
  Stop();
}

void EventLoops::Stop() {
  guards_.clear();
  for (auto& loop : owned_) loop->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void EventLoops::StopAndDestroyPending() {
  Stop();
  // Every loop is shut down before anything else goes: a pending frame of one loop may
  // hold a socket of another.
  for (auto& loop : owned_) loop->shutdown();
}

void EventLoops::StopAndLeak() {
  Stop();
  for (auto& loop : owned_) (void)loop.release();
  owned_.clear();
}

}  // namespace core
