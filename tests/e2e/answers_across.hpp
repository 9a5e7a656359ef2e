#pragma once
// Clients that keep asking while something happens to the service's peers: which
// answers came to requests begun before the event, and which to those begun after it.

#include "e2e_support.hpp"

#include <functional>
#include <vector>

namespace e2e {

struct AnswerSeen {
  Response answer;
  bool begunAfterEvent = false;
};

/// Runs `clients` threads, each calling `call` over and over. Once every client has had
/// an answer (or 10 seconds have passed), runs `event` on the calling thread; then each
/// client goes on until `after` of its calls begun after the event have been answered.
/// Every answer, in the order they came.
std::vector<AnswerSeen> AnswersAcross(int clients, int after, const std::function<Response()>& call,
                                      const std::function<void()>& event);

}  // namespace e2e
