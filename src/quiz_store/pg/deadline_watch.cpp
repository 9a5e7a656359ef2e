#include "quiz_store/pg/deadline_watch.hpp"

namespace quiz_store::pg {

DeadlineWatch::Entry::Entry(DeadlineWatch& watch, Clock::time_point deadline)
    : watch_(&watch), deadline_(deadline) {
  watch_->Add(*this);
}

DeadlineWatch::Entry::~Entry() {
  watch_->Remove(*this);
}

void DeadlineWatch::Add(Entry& entry) {
  entry.prev_ = nullptr;
  entry.next_ = head_;
  if (head_) head_->prev_ = &entry;
  head_ = &entry;
  entry.linked_ = true;
  if (!armedFor_ || entry.deadline_ < *armedFor_) Arm(entry.deadline_);
}

void DeadlineWatch::Remove(Entry& entry) {
  if (!entry.linked_) return;
  if (entry.prev_)
    entry.prev_->next_ = entry.next_;
  else
    head_ = entry.next_;
  if (entry.next_) entry.next_->prev_ = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
  entry.linked_ = false;
}

void DeadlineWatch::Arm(Clock::time_point at) {
  // Moving the expiry aborts the pending wait, whose handler then finds its generation
  // stale; so does one that had already completed and was queued to run.
  timer_.expires_at(at);
  armedFor_ = at;
  timer_.async_wait([self = shared_from_this(), generation = ++generation_](
                        const boost::system::error_code&) { self->Fire(generation); });
}

void DeadlineWatch::Fire(std::uint64_t generation) {
  if (generation != generation_) return;
  armedFor_.reset();
  const auto now = Clock::now();
  std::optional<Clock::time_point> earliest;
  for (Entry* e = head_; e;) {
    Entry* next = e->next_;
    if (e->deadline_ <= now) {
      // Unlinked before it expires: Expire only starts the end of its owner's wait
      // (nothing here runs the owner), and the owner's later Remove finds it gone.
      Remove(*e);
      e->Expire();
    } else if (!earliest || e->deadline_ < *earliest) {
      earliest = e->deadline_;
    }
    e = next;
  }
  if (earliest) Arm(*earliest);
}

}  // namespace quiz_store::pg
