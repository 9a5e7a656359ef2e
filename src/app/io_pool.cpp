#include "app/io_pool.hpp"

#include "support/plain_line.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>

namespace app {
namespace {

// One thread per CPU the process may run on: under taskset or a container's CPU set
// that is fewer than the machine has, and more threads would only wake each other.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct IoPool::Guard {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

IoPool::IoPool(unsigned threads)
    : io_(std::make_unique<boost::asio::io_context>()),
      guard_(std::make_unique<Guard>(Guard{boost::asio::make_work_guard(*io_)})) {
  if (threads == 0) threads = UsableCpus();
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([io = io_.get()] {
      // A handler that throws must not take the process down with it: the failure is
      // reported and the thread goes back to serving.
      while (true) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          support::WritePlainLine(stderr,
                                  std::string("io thread: uncaught exception: ") + e.what());
        } catch (...) {
          support::WritePlainLine(stderr, "io thread: uncaught exception");
        }
      }
    });
  }
}

IoPool::~IoPool() {
  Stop();
}

void IoPool::Stop() {
  guard_.reset();
  if (io_) io_->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void IoPool::StopAndLeak() {
  Stop();
  (void)io_.release();
}

}  // namespace app
