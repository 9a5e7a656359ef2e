#include "app/io_pool.hpp"

#include "support/plain_line.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>

namespace app {
namespace {

// One loop per CPU the process may run on: under taskset or a container's CPU set that
// is fewer than the machine has, and more loops would only take turns on the same CPUs.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void RunLoop(boost::asio::io_context& io) {
  // A handler that throws must not take the process down with it: the failure is
  // reported and the thread goes back to serving.
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      support::WritePlainLine(stderr, std::string("io thread: uncaught exception: ") + e.what());
    } catch (...) {
      support::WritePlainLine(stderr, "io thread: uncaught exception");
    }
  }
}

}  // namespace

// One thread runs each loop, so the scheduler is told to expect one.
struct IoPool::Loop : boost::asio::io_context {
  Loop() : boost::asio::io_context(1) {}
  using boost::asio::io_context::shutdown;
};

struct IoPool::Guard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

IoPool::IoPool(unsigned loops) {
  if (loops == 0) loops = UsableCpus();
  std::vector<boost::asio::io_context*> contexts;
  std::vector<const boost::asio::execution_context*> ids;
  for (unsigned i = 0; i < loops; ++i) {
    auto& loop = *loops_owned_.emplace_back(std::make_unique<Loop>());
    // Its reactor's descriptors are made with the first timer or socket: made here, the
    // service's descriptors do not grow as the loops get their first connections.
    boost::asio::steady_timer warm(loop);
    guards_.push_back(std::make_unique<Guard>(Guard{boost::asio::make_work_guard(loop)}));
    contexts.push_back(&loop);
    ids.push_back(&loop);
  }
  loops_ = core::Loops(std::move(contexts), std::move(ids));
  threads_.reserve(loops);
  for (auto& loop : loops_owned_) threads_.emplace_back([io = loop.get()] { RunLoop(*io); });
}

IoPool::~IoPool() {
  Stop();
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& loop : loops_owned_) loop->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void IoPool::StopAndDestroyPending() {
  Stop();
  // Every loop is shut down before anything else goes: a pending frame of one loop may
  // hold a socket of another.
  for (auto& loop : loops_owned_) loop->shutdown();
}

void IoPool::StopAndLeak() {
  Stop();
  for (auto& loop : loops_owned_) (void)loop.release();
  loops_owned_.clear();
}

}  // namespace app
