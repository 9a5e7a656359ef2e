/*
 * Repeats a call from several threads around one event; a flag raised once the event has returned
 * labels each answer, and a mutex guards the shared list.
 */
#include "answers_across.hpp"

#include "testlib/wait.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace e2e {

std::vector<AnswerSeen> AnswersAcross(int clients, int after, const std::function<Response()>& call,
                                      const std::function<void()>& event) {
  std::atomic<bool> happened{false};
  std::mutex mu;
  std::vector<AnswerSeen> seen;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int answeredAfter = 0; answeredAfter < after;) {
        // Read before the call, so a request that straddles the event is labelled as begun before
        // it and does not count towards `after`.
        const bool begunAfter = happened.load();
        AnswerSeen s{call(), begunAfter};
        answeredAfter += begunAfter;
        std::lock_guard lock(mu);
        seen.push_back(std::move(s));
      }
    });
  }
  testlib::WaitFor([&] {
    std::lock_guard lock(mu);
    return seen.size() >= static_cast<std::size_t>(clients);
  });
  event();
  happened = true;
  for (auto& t : threads) t.join();
  return seen;
}

}  // namespace e2e
