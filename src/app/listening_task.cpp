/*
 * Runs the server's blocking Start on a thread of its own and reports its end through a
 * mutex-guarded record. The thread holds its own references to the server and to that record, so
 * Join can detach it at the limit and this object can still be destroyed. A failed Start also
 * cancels the run context.
 */
#include "app/listening_task.hpp"

#include "http/server.hpp"
#include "support/logger.hpp"

namespace app {

ListeningTask::ListeningTask(std::shared_ptr<http::Server> server, std::string addr,
                             std::shared_ptr<support::Logger> logger, core::Context run)
    : server_(server) {
  thread_ = std::thread([server, addr = std::move(addr), logger, run, shared = shared_] {
    auto st = server->Start(addr);
    if (!st) {
      logger->Error("HTTP server startup error", st.error());
      run.Cancel();
    }
    // The end and the failure are set under one lock, so whoever sees the end also sees the
    // failure.
    std::lock_guard lock(shared->mu);
    shared->ended = true;
    if (!st) shared->failure = st.error();
    shared->cv.notify_all();
  });
}

ListeningTask::~ListeningTask() {
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::lock_guard lock(shared_->mu);
    ended = shared_->ended;
  }
  if (!ended) (void)server_->Shutdown(core::Context::Background().WithTimeout({}));
  Join(std::chrono::seconds(5));
}

bool ListeningTask::Join(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(shared_->mu);
  if (!shared_->cv.wait_for(lock, limit, [&] { return shared_->ended; })) {
    lock.unlock();
    thread_.detach();
    return false;
  }
  lock.unlock();
  thread_.join();
  return true;
}

std::optional<core::Error> ListeningTask::Failure() const {
  std::lock_guard lock(shared_->mu);
  return shared_->failure;
}

}  // namespace app
