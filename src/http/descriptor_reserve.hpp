#pragma once
// Answering connections when the process has run out of descriptors. Accepting then fails
// with the connection still waiting in the listener's backlog, where its client would
// wait unanswered; one descriptor held back for that moment lets the accept loop take it
// and answer 503 with Retry-After.

namespace http {

/// One descriptor held back (/dev/null) by one accept loop; touched by its thread alone.
class DescriptorReserve {
 public:
  DescriptorReserve();
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  /// Takes one connection waiting on `listener` (non-blocking) with the held descriptor,
  /// answers it 503 with Retry-After and closes it, then holds a descriptor again. Returns
  /// whether one was answered: false when none was held (one is taken for the next time,
  /// if the process has one to spare) or no connection was waiting.
  bool RefuseOne(int listener);

 private:
  void Hold();
  void Release();

  int fd_ = -1;
};

}  // namespace http
