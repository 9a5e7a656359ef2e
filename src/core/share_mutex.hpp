#pragma once
// ShareMutex: the lock of one share of per-loop state (see core::Loops). A loop's own
// share is used by that loop's thread alone and never locks; the one extra share for
// callers on none of the loops is used from any thread and does.

#include <mutex>

namespace core {

class ShareMutex {
 public:
  /// `shared`: the share is used from several threads.
  explicit ShareMutex(bool shared) : shared_(shared) {}
  ShareMutex(const ShareMutex&) = delete;
  ShareMutex& operator=(const ShareMutex&) = delete;

  void lock() {
    if (shared_) mu_.lock();
  }
  void unlock() {
    if (shared_) mu_.unlock();
  }

 private:
  const bool shared_;
  std::mutex mu_;
};

}  // namespace core
