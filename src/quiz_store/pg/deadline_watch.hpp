#pragma once
// DeadlineWatch: the deadlines of the statements running on one event loop, watched by
// one timer for them all. Include from .cpp files only: it pulls in Asio.
//
// A timer of its own per statement would be set and cancelled on every lookup, and its
// race against the statement costs coroutines and allocations besides. Here a statement
// only links itself into the loop's list; the timer is armed for the earliest deadline
// it knows and is moved only when a statement comes with an earlier one. Under a fixed
// lookup limit that never happens: the timer goes off about once per limit, and finds
// the statements of then long gone. A statement that ends leaves the timer alone.
//
// Everything here runs on the loop's thread. The watch must outlive its entries; a
// pending wait holds the watch (not its owner) alive, so the owner may go first.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quiz_store::pg {

class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  /// One watched deadline, from its making until its destruction or its expiry: Expire
  /// runs once, on the loop, at or after the deadline (never before), and not at all
  /// once the entry is gone.
  class Entry {
   public:
    Entry(DeadlineWatch& watch, Clock::time_point deadline);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   protected:
    ~Entry();
    virtual void Expire() = 0;

   private:
    friend class DeadlineWatch;
    DeadlineWatch* watch_;
    Clock::time_point deadline_;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool linked_ = false;
  };

  explicit DeadlineWatch(boost::asio::io_context& io) : timer_(io) {}

 private:
  void Add(Entry& entry);
  void Remove(Entry& entry);
  void Arm(Clock::time_point at);
  void Fire(std::uint64_t generation);

  boost::asio::steady_timer timer_;
  Entry* head_ = nullptr;
  std::optional<Clock::time_point> armedFor_;  // when the pending wait ends, if one is
  std::uint64_t generation_ = 0;               // of the pending wait; older ones are stale
};

}  // namespace quiz_store::pg
