/*
 * Puts a duplicate of the caller's socket on the event loop's reactor; fd_ is set only once that
 * succeeded, so at -1 the destructor and Cancel do nothing.
 */
#include "quiz_store/pg/socket_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quiz_store::pg {

SocketWatch::SocketWatch(boost::asio::execution_context& ctx, int fd)
    : reactor_(boost::asio::use_service<Reactor>(ctx)) {
  const int dup = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  if (reactor_.register_descriptor(dup, data_) != 0) {
    ::close(dup);
    return;
  }
  fd_ = dup;
}

SocketWatch::~SocketWatch() {
  if (fd_ < 0) return;
  // A duplicate: libpq's own descriptor stays open and registered nowhere.
  reactor_.deregister_descriptor(fd_, data_, /*closing=*/false);
  ::close(fd_);
  // Comes after deregistering, which leaves data_ set for this call to release.
  reactor_.cleanup_descriptor_data(data_);
}

void SocketWatch::Cancel() {
  if (fd_ >= 0) reactor_.cancel_ops(fd_, data_);
}

}  // namespace quiz_store::pg
