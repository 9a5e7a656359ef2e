#pragma once
// Secret: text that must never reach a log or an answer. It has no stream operator and
// no implicit conversion; the one way to the bytes is Reveal(), at the place that
// needs them (a signature, a login).

#include <string>
#include <utility>

namespace core {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& Reveal() const { return value_; }
  bool Empty() const { return value_.empty(); }

 private:
  std::string value_;
};

}  // namespace core
