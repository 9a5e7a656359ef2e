#pragma once
// How failure texts name a time limit: "5s", or "250ms" for one of no whole seconds.

#include <chrono>
#include <string>

namespace core {

inline std::string DurationText(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace core
